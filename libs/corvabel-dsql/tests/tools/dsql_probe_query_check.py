#!/usr/bin/env python3
"""Checks `dsql-probe query` against the tests' PostgreSQL 15 server: one JSON
line per operation in order, also after a failure, the delivered rows only
with --stop-after, and the failure's completed statements."""
import json
import os
import subprocess
import sys

from probe_checks import check, read_env, report

PROBE = sys.argv[1]
ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc"


def query(server, *operations):
    cmd = [PROBE, "query", "--arn", ARN, "--user", "postgres", "--endpoint", "localhost", "--port", server["PGPORT"],
           "--trust", "customCaOnly", "--ca", server["PG_CA_FILE"], *operations]
    env = dict(os.environ, AWS_ACCESS_KEY_ID="AKID", AWS_SECRET_ACCESS_KEY="SECRET")
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=60)
    return out.returncode, [json.loads(line) for line in out.stdout.splitlines()]


def outcome(tag, columns, rows, row_count=None, truncated=False, notices=(), status="idle"):
    return {"commandTag": tag, "rowsAffected": int(tag.split()[-1]) if tag.split()[-1].isdigit() else None,
            "columns": columns, "rowCount": len(rows) if row_count is None else row_count,
            "rowsTruncated": truncated, "notices": list(notices), "rows": rows, "transactionStatus": status}


def main():
    server = read_env(os.environ["CORVABEL_PG_TEST_DIR"])
    code, lines = query(
        server, "--stop-after", "2",
        "--sql", "SELECT 1 AS a, NULL::text AS b; SELECT g FROM generate_series(1, 5) g",
        "--copy", "COPY (SELECT 1, 'x') TO STDOUT",
        "--params", "SELECT $1::int + 1 AS n, $2::text IS NULL AS missing", '["41", null]',
        "--read", "SELECT 1 AS one, NULL AS nothing",
        "--read-params", "SELECT $1 AS p", '["v"]',
        "--sql", "SELECT 1 AS first; SELECT 1 / 0",
        "--sql", "SELECT 'x'; COPY t FROM STDIN",
        "--sql", "BEGIN")
    check("exit", code, 1)
    check("lines", len(lines), 8)
    if len(lines) != 8:
        return
    check("sql", lines[0], {"outcomes": [
        outcome("SELECT 1", [["a", 23, -1], ["b", 25, -1]], [["1", None]]),
        outcome("SELECT 5", [["g", 23, -1]], [["1"], ["2"]], row_count=5, truncated=True)]})
    check("copy", lines[1], {"outcomes": [outcome("COPY 1", [["copy", 25, -1]], [["1\tx"]])]})
    check("params", lines[2], {"outcomes": [
        outcome("SELECT 1", [["n", 23, -1], ["missing", 16, -1]], [["42", "t"]])]})
    check("read", lines[3], {"rows": [[["one", "1"], ["nothing", None]]]})
    check("read-params", lines[4], {"rows": [[["p", "v"]]]})
    check("failure", lines[5], {
        "error": {"kind": "database", "message": "division by zero", "sqlState": "22012"},
        "completed": [outcome("SELECT 1", [["first", 23, -1]], [["1"]])],
        "rowsReceived": 0, "notices": [], "transactionStatus": "idle"})
    check("copy from stdin", lines[6]["error"]["kind"], "copyFromStdinBlocked")
    check("copy from stdin status", lines[6]["transactionStatus"], None)
    check("after the failures", lines[7]["outcomes"][0]["transactionStatus"], "inTransaction")


main()
sys.exit(report("dsql-probe query: all checks passed"))
