#!/usr/bin/env python3
"""Drives wexl-dsql against the tests' PostgreSQL 15 server (CTest starts it
and passes the folder of its connection.env in CORVABEL_PG_TEST_DIR): typed
parameters, row caps, field refusals, conflict retry, transactions left open
or ended early, cancellation and the refusal of the aborted connection, the
CA bundle error and the COPY FROM STDIN refusal.

usage: wexl_dsql_pg.py WEXL_DSQL DSQL_STORE"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DRIVER, STORE_TOOL = sys.argv[1], sys.argv[2]
FAILURES = []
ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abcdefghijklmnopqrstuvwxyz"
BAD_CA_ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/bbbbbbbbbbbbbbbbbbbbbbbbbb"


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def pg_env():
    folder = os.environ.get("CORVABEL_PG_TEST_DIR")
    if not folder:
        print("no test server: run through ctest")
        sys.exit(0)
    env = {}
    for line in (Path(folder) / "connection.env").read_text().splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            env[key] = value
    return env


PG = pg_env()


def psql(sql):
    env = dict(os.environ, PGHOST=PG["PGHOST"], PGPORT=PG["PGPORT"], PGDATABASE=PG["PGDATABASE"])
    done = subprocess.run(["psql", "-U", PG["PG_ADMIN_USER"], "-v", "ON_ERROR_STOP=1", "-Atc", sql],
                          capture_output=True, text=True, env=env, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return done.stdout.strip()


def save_network(data, record):
    done = subprocess.run([STORE_TOOL, str(data), "save_network", json.dumps([record])],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)


class Run:
    """One wexl-dsql process: one request run."""

    def __init__(self, data):
        self.process = subprocess.Popen(
            [DRIVER, "--data-dir", str(data), "--dial", f"localhost:{PG['PGPORT']}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def op(self, kind, fields, arn=ARN, role="postgres", profile=None, **extra):
        line = {"kind": kind, "fields": fields, "clusterArn": arn, "role": role}
        if profile:
            line["profile"] = profile
        line.update(extra)
        self.process.stdin.write(json.dumps(line) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def query(self, sql, **fields):
        extra = {k: fields.pop(k) for k in ("cancelAfterMs", "deadlineMs", "profile", "role", "arn") if k in fields}
        return self.op("dsql.query", dict(fields, sql=sql), **extra)

    def close(self):
        self.process.stdin.close()
        check(self.process.wait(timeout=60) == 0, "wexl-dsql exits 0")


def rows(result, index=0):
    return result["value"]["statements"][index]["rows"]


OPEN_WARNING = ("WEXL_DSQL_TRANSACTION_OPEN: The SQL left a transaction open on this run's connection, so its "
                "changes are not committed yet. A later operation on the same connection must COMMIT them; "
                "otherwise they are rolled back when the run ends.")
CA_TEXT = ("The CA bundle these network settings trust is not available on this computer. Import it again in the "
           "connection's network settings.")


def values_and_fields(run):
    r = run.query("SELECT $1::int8 + 1 AS a, $2 AS b, $3::text AS c, $4::bool AS d", parameters=[1, "x", None, True])
    check(r["ok"] and rows(r) == [{"a": 2, "b": "x", "c": None, "d": True}], f"typed parameters: {r}")
    r = run.query("SELECT $1 AS a, $2 AS b, pg_typeof($1)::text AS t", parameters=[[1, 2], {"k": "v"}])
    check(r["ok"] and rows(r) == [{"a": [1, 2], "b": {"k": "v"}, "t": "jsonb"}], f"jsonb parameters: {r}")
    r = run.query("SELECT generate_series(1, 5) AS n; SELECT generate_series(1, 3) AS m", maxRows=2)
    entries = r["value"]["statements"] if r["ok"] else []
    check(len(entries) == 2 and all(e["rowCount"] == 2 and e["truncated"] for e in entries)
          and [e["rowsAffected"] for e in entries] == [5, 3], f"maxRows per statement: {r}")
    r = run.query("SELECT generate_series(1, 2) AS n", maxRows=2)
    check(r["ok"] and not r["value"]["statements"][0]["truncated"], "exactly maxRows rows is not truncated")
    refusals = [
        ({"sql": "SELECT 1", "maxRows": 2.5}, "dsql.query", "WEXL_TYPE_MISMATCH",
         "maxRows must be a non-negative integer", "maxRows"),
        ({"parameters": [1]}, "dsql.query", "WEXL_MISSING_FIELD", "sql is required", "sql"),
        ({"statements": []}, "dsql.transaction", "WEXL_SCHEMA", "statements needs at least one statement",
         "statements"),
        ({"statements": [{"sql": "SELECT 1"}, "SELECT 2"]}, "dsql.transaction", "WEXL_TYPE_MISMATCH",
         "Each statement must be a map", "statements[1]"),
        ({"sql": "SELECT 1", "parameters": "x"}, "dsql.query", "WEXL_TYPE_MISMATCH",
         "DSQL parameters must be an array", "parameters"),
        ({"sql": "SELECT 1", "retryOnConflict": "true"}, "dsql.query", "WEXL_TYPE_MISMATCH",
         "retryOnConflict must be a boolean", "retryOnConflict"),
    ]
    for fields, kind, code, message, field in refusals:
        r = run.op(kind, fields)
        check(not r["ok"] and r["code"] == code and r["message"] == message and r["details"] == {"field": field},
              f"refusal {fields}: {r}")


def conflicts(run):
    psql("DROP TABLE IF EXISTS occ_t; DROP SEQUENCE IF EXISTS occ_seq; CREATE SEQUENCE occ_seq; "
         "CREATE TABLE occ_t (id int);"
         "CREATE OR REPLACE FUNCTION occ_once() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "IF nextval('occ_seq') = 1 THEN RAISE EXCEPTION 'change conflicts with another transaction (OC000)' "
         "USING ERRCODE = 'OC000'; END IF; RETURN NULL; END $$;"
         "CREATE CONSTRAINT TRIGGER occ_trigger AFTER INSERT ON occ_t DEFERRABLE INITIALLY DEFERRED "
         "FOR EACH ROW EXECUTE FUNCTION occ_once();")
    statements = [{"sql": "INSERT INTO occ_t VALUES ($1)", "parameters": [1]}]
    r = run.op("dsql.transaction", {"statements": statements, "retryOnConflict": True})
    check(r["ok"] and r["value"]["attempts"] == 2, f"conflict retried once: {r}")
    psql("ALTER SEQUENCE occ_seq RESTART")
    r = run.op("dsql.transaction", {"statements": statements})
    d = r.get("details") or {}
    check(not r["ok"] and r["code"] == "WEXL_AWS" and d.get("sqlState") == "OC000" and d.get("dsqlCode") == "OC000"
          and d.get("attempts") == 1 and d.get("commitStatus") == "rolled-back", f"conflict without retry: {r}")
    check(psql("SELECT count(*) FROM occ_t") == "1", "only the retried transaction's row is kept")


def transactions(run):
    psql("DROP TABLE IF EXISTS open_t; CREATE TABLE open_t (id int)")
    r = run.query("BEGIN; INSERT INTO open_t VALUES (1)")
    check(r["ok"] and r["warnings"] == [OPEN_WARNING] and len(OPEN_WARNING) == 232, f"open warning: {r}")
    r = run.query("SELECT count(*) AS n FROM open_t")
    check(r["ok"] and rows(r) == [{"n": 1}], f"the next operation sees the open transaction: {r}")
    r = run.op("dsql.transaction", {"statements": [{"sql": "INSERT INTO open_t VALUES (2)"}, {"sql": "COMMIT"},
                                                   {"sql": "SELECT 1"}]}, profile="other")
    check(r["ok"] and len(r["warnings"]) == 1 and r["warnings"][0].startswith(
        "WEXL_DSQL_TRANSACTION_ENDED: statements[1] ended"), f"ended warning: {r}")
    r = run.op("dsql.transaction", {"statements": [{"sql": "INSERT INTO open_t VALUES (3)"},
                                                   {"sql": "INSERT INTO open_t VALUES ('x')"}]}, profile="other")
    d = r.get("details") or {}
    check(not r["ok"] and d.get("statementIndex") == 1 and d.get("commitStatus") == "rolled-back"
          and d.get("sqlState") == "22P02", f"failed statement rolled back: {r}")
    psql("DROP TABLE IF EXISTS copy_t; CREATE TABLE copy_t (id int)")
    r = run.query("INSERT INTO copy_t VALUES (1); COPY copy_t FROM STDIN", profile="other")
    check(not r["ok"] and r["code"] == "WEXL_AWS", f"COPY FROM STDIN refused: {r}")
    check(psql("SELECT count(*) FROM copy_t") == "0", "COPY FROM STDIN text inserted nothing")


def cancellation(run):
    started = time.monotonic()
    r = run.query("SELECT pg_sleep(30)", cancelAfterMs=500)
    took = time.monotonic() - started
    check(not r["ok"] and r["code"] == "WEXL_CANCELLED" and took < 2.5, f"cancel in {took:.2f}s: {r}")
    # The server stopped the statement at the cancel request: the session
    # stays, and the transaction an earlier operation left open (failed by
    # the cancel) was rolled back, so the key goes on working.
    r = run.query("SELECT 1 AS n")
    check(r["ok"] and rows(r) == [{"n": 1}], f"the cancelled key still works: {r}")
    r = run.query("SELECT 2 AS n", profile="third")
    check(r["ok"] and rows(r) == [{"n": 2}], f"another key still works: {r}")
    psql("DROP TABLE IF EXISTS abort_t; CREATE TABLE abort_t (id int)")
    r = run.query("SELECT pg_backend_pid() AS pid", profile="fourth")
    pid = rows(r)[0]["pid"] if r["ok"] else None
    started = time.monotonic()
    r = run.query("BEGIN; INSERT INTO abort_t VALUES (1); SELECT pg_sleep(30)", profile="fourth", deadlineMs=500)
    took = time.monotonic() - started
    check(not r["ok"] and r["code"] == "WEXL_TIMEOUT" and (r.get("details") or {}).get("commitStatus") ==
          "rolled-back" and took < 2.5, f"timed-out open transaction is rolled back in {took:.2f}s: {r}")
    # Other tests sleep in this server too: look at this key's own backend only.
    check(psql(f"SELECT count(*) FROM pg_stat_activity WHERE pid = {int(pid or 0)} AND query LIKE '%pg_sleep(30)' "
               "AND state = 'active'") == "0",
          "the timed-out statement stopped on the server")
    r = run.query("SELECT pg_backend_pid() AS pid", profile="fourth")
    check(r["ok"] and rows(r)[0]["pid"] == pid, f"the timed-out key keeps its session: {r}")
    r = run.query("SELECT 1", arn=BAD_CA_ARN)
    check(not r["ok"] and r["code"] == "WEXL_AWS" and CA_TEXT in r["message"] and len(CA_TEXT) == 131,
          f"CA error: {r}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp)
        ca = Path(PG["PG_CA_FILE"]).read_bytes()
        sha = hashlib.sha256(ca).hexdigest()
        (data / "dsql-ca").mkdir()
        (data / "dsql-ca" / f"{sha}.pem").write_bytes(ca)
        base = {"route": "public", "tokenHost": "serviceHost", "tlsLevel": "verifyFull", "trustMode": "customCaOnly"}
        save_network(data, dict(base, clusterArn=ARN, customCaSha256=sha.upper()))
        save_network(data, dict(base, clusterArn=BAD_CA_ARN, customCaSha256=sha[:63]))
        run = Run(data)
        values_and_fields(run)
        conflicts(run)
        transactions(run)
        cancellation(run)
        run.close()
        check(psql("SELECT count(*) FROM open_t WHERE id = 1") == "0", "the open transaction was not committed")
        check(psql("SELECT count(*) FROM abort_t") == "0", "the aborted transaction kept nothing")
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
