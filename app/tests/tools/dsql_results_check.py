#!/usr/bin/env python3
"""Checks the stored result commands of corvabel-ipc against the tests'
PostgreSQL 15 server (TLS, the trust role) standing in for a cluster: windows
of a 12,000-row result equal the server's rows, sorted copies, CSV and JSON
exports into the Downloads folder (never over a file), refused names, a result
still being written (windows grow, sort and export refused), a
missing Downloads folder, and releasing results one by one and with the tab.

usage: dsql_results_check.py CORVABEL_IPC PROBE_CHECKS_DIR"""
import csv
import hashlib
import io
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dsql_runs_check as runs  # noqa: E402
from probe_checks import check, failures, read_env, report  # noqa: E402

QUERY = ("SELECT g, md5(g::text) AS h, CASE WHEN g % 7 = 0 THEN NULL ELSE g END AS n "
         "FROM generate_series(1, 12000) g")

# float8 and float4 edge values: the largest and smallest, subnormals, -0 and
# the three words PostgreSQL spells NaN and the infinities with.
FLOATS = ("SELECT d::float8 AS d, f::float4 AS f FROM (VALUES ('3.4e38', '3.4e38'), ('1e-300', '1e22'), "
          "('4.9e-324', '1.4e-45'), ('2.2250738585072014e-308', '1.1754944e-38'), ('1.7976931348623157e308', '-0'), "
          "('-0', '0.1'), ('NaN', 'NaN'), ('Infinity', '-Infinity'), ('0.30000000000000004', '16777217')) t(d, f)")


def psql_rows(server, sql):
    """The query's rows as psql prints them, NULL as None."""
    out = subprocess.run(["psql", "-X", "-q", "--csv", "-P", "null=<NULL>", "-h", server["PG_SOCKET_DIR"], "-p",
                          server["PGPORT"], "-U", "postgres", "-d", "postgres", "-c", sql], text=True, check=True,
                         capture_output=True).stdout
    rows = list(csv.reader(io.StringIO(out)))[1:]
    return [[None if cell == "<NULL>" else cell for cell in row] for row in rows]


def psql_csv(server, sql):
    return subprocess.run(["psql", "-X", "-q", "--csv", "-h", server["PG_SOCKET_DIR"], "-p", server["PGPORT"], "-U",
                           "postgres", "-d", "postgres", "-c", sql], check=True, capture_output=True).stdout


def prepare(work, server):
    """The app's data folder with a saved connection to the server; its env."""
    data = os.path.join(work, "data")
    aws = os.path.join(work, "aws")
    config = os.path.join(work, "config")
    for folder in (data, aws, config):
        os.makedirs(folder)
    with open(os.path.join(aws, "credentials"), "w") as f:
        f.write("[dev]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG\n")
    with open(os.path.join(aws, "config"), "w") as f:
        f.write("[profile dev]\nregion = us-east-1\n")
    with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/dl"\n')
    os.makedirs(os.path.join(work, "dl"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_") and not k.startswith("XDG_")}
    env.update(HOME=work, XDG_CONFIG_HOME=config, QOVA_APP_DATA_DIR=data,
               AWS_CONFIG_FILE=os.path.join(aws, "config"),
               AWS_SHARED_CREDENTIALS_FILE=os.path.join(aws, "credentials"),
               CORVABEL_TEST_ENDPOINTS=json.dumps({"dsql-connect": f"https://127.0.0.1:{server['PGPORT']}"}))
    subprocess.run([runs.IPC, "invoke", "get_app_state"], env=env, capture_output=True, timeout=runs.WAIT)
    with open(server["PG_CA_FILE"], "rb") as f:
        ca = f.read()
    digest = hashlib.sha256(ca).hexdigest()
    os.makedirs(os.path.join(data, "dsql-ca"))
    with open(os.path.join(data, "dsql-ca", f"{digest}.pem"), "wb") as f:
        f.write(ca)
    db = sqlite3.connect(os.path.join(data, "corvabel.db"))
    db.execute("INSERT INTO dsql_cluster (id, arn, identifier, profile, account_id, region, endpoint, source, "
               "discovered_at) VALUES ('k1', ?, 'abc', 'dev', '123456789012', 'us-east-1', 'localhost', 'manual', "
               "'2026-01-01T00:00:00+00:00')", (runs.ARN,))
    db.execute("INSERT INTO dsql_cluster_network (cluster_arn, route, token_host, tls_level, trust_mode, "
               "custom_ca_sha256) VALUES (?, 'public', 'serviceHost', 'verifyFull', 'customCaOnly', ?)",
               (runs.ARN, digest))
    db.execute("INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
               "VALUES (?, 'dev', ?, ?, 'neutral', '2026-01-01T00:00:00+00:00')",
               (runs.CONNECTION_ID, runs.ARN, runs.ROLE))
    db.commit()
    db.close()
    return env, data


def stored_result(ipc, tab, script):
    first = ipc.call("run_dsql_script", runs.run_request(tab, script)).get("reply") or {}
    last = ipc.final(first.get("runId", ""))
    return ((last.get("statements") or [{}])[0].get("result")) or {}


def main():
    server = read_env(os.environ["CORVABEL_PG_TEST_DIR"])
    work = tempfile.mkdtemp(prefix="dsql-results-")
    try:
        env, data = prepare(work, server)
        downloads = os.path.join(work, "dl")
        expected = psql_rows(server, QUERY)
        ipc = runs.Ipc(env)
        try:
            result = stored_result(ipc, "tab-1", QUERY)
            rid = result.get("resultId", "-")
            check("stored", (result.get("rowCount"), result.get("complete")), (12000, True))

            # Windows: the first rows, across a stored batch, the last rows, past the end.
            for offset, limit in ((0, 25), (4990, 20), (11990, 200)):
                window = ipc.call("read_dsql_result_window", {"resultId": rid, "offset": offset, "limit": limit})
                reply = window.get("reply") or {}
                check(f"window {offset}", (window.get("ok"), reply.get("resultId"), reply.get("offset"),
                                           reply.get("totalRows"), reply.get("rows")),
                      (True, rid, offset, 12000, expected[offset:offset + limit]))
            for offset, limit in ((12000, 5), (0, 0), (18446744073709551000, 4294967295)):
                window = ipc.call("read_dsql_result_window", [rid, offset, limit]).get("reply") or {}
                check(f"empty window {offset} {limit}", (window.get("offset"), window.get("totalRows"),
                                                         window.get("rows")), (offset, 12000, []))

            # Sorted copies.
            keys = [{"columnIndex": 2, "descending": True, "nullsFirst": True}, [0, False]]
            sorted_one = ipc.call("sort_dsql_result", {"resultId": rid, "sort": keys})
            one = sorted_one.get("reply") or {}
            check("sorted", (sorted_one.get("ok"), one.get("rowCount"), one.get("complete"), one.get("sortable"),
                             [c.get("name") for c in one.get("columns", [])]), (True, 12000, True, True, ["g", "h", "n"]))
            ordered = psql_rows(server, f"SELECT * FROM ({QUERY}) q ORDER BY n DESC NULLS FIRST, g LIMIT 20")
            top = ipc.call("read_dsql_result_window", {"resultId": one.get("resultId", "-"), "offset": 0,
                                                       "limit": 20}).get("reply") or {}
            check("sorted rows", top.get("rows"), ordered)
            two = ipc.call("sort_dsql_result", [rid, keys]).get("reply") or {}
            check("sorted again", bool(two.get("resultId")) and two.get("resultId") not in (rid, one.get("resultId")),
                  True)
            for sort, message in (([], "Invalid sort: at least one sort key is required"),
                                  ([{"columnIndex": 3, "descending": False}], "Invalid sort: column 3 does not exist")):
                refused = ipc.call("sort_dsql_result", {"resultId": rid, "sort": sort})
                check(f"sort refused: {message}", (refused.get("ok"), refused.get("error")), (False, message))

            # Exports into the Downloads folder, never over a file.
            want_csv = psql_csv(server, QUERY)
            first = ipc.call("export_dsql_result", {"resultId": rid, "format": "csv", "filename": "report"})
            check("csv export", (first.get("ok"), first.get("reply")), (True, os.path.join(downloads, "report.csv")))
            again = ipc.call("export_dsql_result", {"resultId": rid, "format": "csv", "filename": "report"})
            check("csv again", (again.get("ok"), again.get("reply")), (True, os.path.join(downloads, "report_1.csv")))
            for name in ("report.csv", "report_1.csv"):
                with open(os.path.join(downloads, name), "rb") as f:
                    got = f.read()
                if got != want_csv:
                    failures.append(f"{name} differs from psql --csv: {got[:120]!r} vs {want_csv[:120]!r}")
            as_json = ipc.call("export_dsql_result", [rid, "json", "report."])
            check("json export", (as_json.get("ok"), as_json.get("reply")),
                  (True, os.path.join(downloads, "report.json")))
            try:
                with open(os.path.join(downloads, "report.json")) as f:
                    text = f.read()
                objects = json.loads(text)
                check("json rows", (len(objects), list(objects[6].keys()), objects[6]["n"]), (12000, ["g", "h", "n"],
                                                                                              None))
                check("json pretty", text.startswith("[\n"), True)
            except (OSError, ValueError, IndexError) as e:
                failures.append(f"report.json: {e}")
            before = sorted(os.listdir(downloads))
            for name, message in (("/tmp/x", "Export filename must not be an absolute path"),
                                  ("a/b", "Export filename cannot contain path separators"),
                                  ("  ", "Export filename cannot be empty")):
                refused = ipc.call("export_dsql_result", {"resultId": rid, "format": "csv", "filename": name})
                check(f"export refused {name!r}", (refused.get("ok"), refused.get("error")), (False, message))
            capital = ipc.call("export_dsql_result", {"resultId": rid, "format": "CSV", "filename": "x"})
            check("format in capitals", (capital.get("ok"), "unknown variant" in (capital.get("error") or "")),
                  (False, True))
            check("nothing written by refusals", sorted(os.listdir(downloads)), before)

            # Floats read as the same digits in the grid's window and in both exports.
            floats = stored_result(ipc, "tab-1", FLOATS)
            fid = floats.get("resultId", "-")
            grid = (ipc.call("read_dsql_result_window", {"resultId": fid, "offset": 0, "limit": 100})
                    .get("reply") or {}).get("rows")
            check("float grid", grid and [row[0] for row in grid[:2]],
                  ["34" + "0" * 37, "0." + "0" * 299 + "1"])
            ipc.call("export_dsql_result", {"resultId": fid, "format": "csv", "filename": "floats"})
            ipc.call("export_dsql_result", {"resultId": fid, "format": "json", "filename": "floats"})
            try:
                with open(os.path.join(downloads, "floats.csv"), newline="") as f:
                    check("float csv == grid", list(csv.reader(f))[1:], grid)
                with open(os.path.join(downloads, "floats.json")) as f:
                    objects = json.loads(f.read(), parse_float=str, parse_int=str, parse_constant=str)
                check("float json == grid", [[o["d"], o["f"]] for o in objects], grid)
            except (OSError, ValueError, KeyError) as e:
                failures.append(f"float exports: {e}")

            # A result still being written: windows grow, sorts and exports are refused.
            slow = ipc.call("run_dsql_script", runs.run_request(
                "tab-2", "SELECT g, pg_sleep(0.002) FROM generate_series(1, 3000) g")).get("reply") or {}
            slow_run = slow.get("runId", "")
            line = ipc.until(lambda l: l.get("event") == "dsql_run_updated" and l["payload"]["run"]["runId"] == slow_run
                             and ((l["payload"]["run"]["statements"][0].get("result") or {}).get("rowCount") or 0) > 0,
                             "a running summary")
            partial = (line or {}).get("payload", {}).get("run", {}).get("statements", [{}])[0].get("result") or {}
            sid = partial.get("resultId", "-")
            early = ipc.call("read_dsql_result_window", {"resultId": sid, "offset": 0, "limit": 5}).get("reply") or {}
            busy_sort = ipc.call("sort_dsql_result", {"resultId": sid, "sort": [[0, True]]})
            busy_export = ipc.call("export_dsql_result", {"resultId": sid, "format": "csv", "filename": "busy"})
            status = ipc.call("get_dsql_run_status", {"runId": slow_run}).get("reply") or {}
            if status.get("state") == "running":  # so the result was unfinished at both calls
                busy = f"SQL result {sid} is still being written"
                check("sort while written", (busy_sort.get("ok"), busy_sort.get("error")), (False, busy))
                check("export while written", (busy_export.get("ok"), busy_export.get("error")), (False, busy))
                check("no busy export file", os.path.exists(os.path.join(downloads, "busy.csv")), False)
            ipc.final(slow_run)
            late = ipc.call("read_dsql_result_window", {"resultId": sid, "offset": 0, "limit": 5}).get("reply") or {}
            early_total = early.get("totalRows") or 0
            check("window while written", (0 < early_total <= late.get("totalRows", 0), late.get("totalRows"),
                                           len(early.get("rows") or [])), (True, 3000, min(5, early_total)))

            # Releasing results.
            acked = ipc.call("ack_dsql_result", {"resultId": rid})
            check("ack", (acked.get("ok"), acked.get("reply")), (True, None))
            check("folder removed", os.path.exists(os.path.join(data, "sql-results", "dsql", rid)), False)
            gone = ipc.call("read_dsql_result_window", {"resultId": rid, "offset": 0, "limit": 1})
            check("window after ack", (gone.get("ok"), gone.get("error")), (False, f"SQL result {rid} was not found"))
            for copy in (one, two):
                still = ipc.call("read_dsql_result_window", {"resultId": copy.get("resultId", "-"), "offset": 0,
                                                             "limit": 1}).get("reply") or {}
                check("copy outlives its source", still.get("totalRows"), 12000)
            nope = ipc.call("ack_dsql_result", ["nope"])
            check("ack nope", (nope.get("ok"), nope.get("error")), (False, "Invalid SQL result id"))
            closed = ipc.call("close_dsql_session", {"tabId": "tab-1"})
            check("close", closed.get("ok"), True)
            for copy in (one, two):
                cid = copy.get("resultId", "-")
                after = ipc.call("read_dsql_result_window", {"resultId": cid, "offset": 0, "limit": 1})
                check("closed tab's copy", (after.get("ok"), after.get("error")),
                      (False, f"SQL result {cid} was not found"))
        finally:
            ipc.close()

        # No Downloads folder at all.
        bare = dict(env, HOME=os.path.join(work, "nohome"), XDG_CONFIG_HOME=os.path.join(work, "noconfig"))
        os.makedirs(bare["HOME"])
        ipc = runs.Ipc(bare)
        try:
            missing = ipc.call("export_dsql_result", {"resultId": rid, "format": "csv", "filename": "report"})
            check("no downloads", (missing.get("ok"), missing.get("error")),
                  (False, "Could not find downloads directory"))
        finally:
            ipc.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report("dsql-results: all checks passed")


if __name__ == "__main__":
    sys.exit(main())
