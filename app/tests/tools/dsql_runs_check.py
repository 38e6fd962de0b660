#!/usr/bin/env python3
"""Checks the script run commands of corvabel-ipc against the tests'
PostgreSQL 15 server (TLS, the trust role) standing in for a cluster: a run's
first and final statuses with a server error positioned in the script and a
12,000-row result stored as it streams, its "backend-log" entry, the run slot
of a tab and cancellation (the server stops the statement, the session
stays), row limits, empty scripts,
the two runs kept per tab, COPY ... FROM STDIN, commit status, job ids, and
the connection's last use.

usage: dsql_runs_check.py CORVABEL_IPC PROBE_CHECKS_DIR"""
import hashlib
import json
import os
import queue
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

IPC = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from probe_checks import check, failures, read_env, report  # noqa: E402
from dsql_ipc import Ipc  # noqa: E402

ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc"
ROLE = "corvabel_trust"
CONNECTION_ID = "c0ffee00-0000-4000-8000-000000000002"
WAIT = 60


def psql(server, sql):
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", server["PG_SOCKET_DIR"], "-p",
                          server["PGPORT"], "-U", "postgres", "-d", "postgres"], input=sql, text=True, check=True,
                         capture_output=True)
    return out.stdout.strip()


def utf16(text):
    return len(text.encode("utf-16-le")) // 2



def run_request(tab, script, limit=None, run_all=True):
    return {"tabId": tab, "connectionId": CONNECTION_ID,
            "target": {"script": script, "cursor": 0, "runAll": run_all, "rowLimit": limit}}


def main():
    server = read_env(os.environ["CORVABEL_PG_TEST_DIR"])
    work = tempfile.mkdtemp(prefix="dsql-runs-")
    try:
        data = os.path.join(work, "data")
        aws = os.path.join(work, "aws")
        os.makedirs(data)
        os.makedirs(aws)
        with open(os.path.join(aws, "credentials"), "w") as f:
            f.write("[dev]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG\n")
        with open(os.path.join(aws, "config"), "w") as f:
            f.write("[profile dev]\nregion = us-east-1\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(HOME=work, QOVA_APP_DATA_DIR=data, AWS_CONFIG_FILE=os.path.join(aws, "config"),
                   AWS_SHARED_CREDENTIALS_FILE=os.path.join(aws, "credentials"),
                   CORVABEL_TEST_ENDPOINTS=json.dumps({"dsql-connect": f"https://127.0.0.1:{server['PGPORT']}"}))
        # The first start creates the store.
        subprocess.run([IPC, "invoke", "get_app_state"], env=env, capture_output=True, timeout=WAIT)
        with open(server["PG_CA_FILE"], "rb") as f:
            ca = f.read()
        digest = hashlib.sha256(ca).hexdigest()
        os.makedirs(os.path.join(data, "dsql-ca"))
        with open(os.path.join(data, "dsql-ca", f"{digest}.pem"), "wb") as f:
            f.write(ca)
        db = sqlite3.connect(os.path.join(data, "corvabel.db"))
        db.execute("INSERT INTO dsql_cluster (id, arn, identifier, profile, account_id, region, endpoint, source, "
                   "discovered_at) VALUES ('k1', ?, 'abc', 'dev', '123456789012', 'us-east-1', 'localhost', 'manual', "
                   "'2026-01-01T00:00:00+00:00')", (ARN,))
        db.execute("INSERT INTO dsql_cluster_network (cluster_arn, route, token_host, tls_level, trust_mode, "
                   "custom_ca_sha256) VALUES (?, 'public', 'serviceHost', 'verifyFull', 'customCaOnly', ?)",
                   (ARN, digest))
        db.execute("INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
                   "VALUES (?, 'dev', ?, ?, 'neutral', '2026-01-01T00:00:00+00:00')", (CONNECTION_ID, ARN, ROLE))
        db.commit()
        # The role keeps the server's default client_connection_check_interval
        # (0): an abandoned statement would run on to its end.
        psql(server, f"DROP TABLE IF EXISTS dsql_runs_t; CREATE TABLE dsql_runs_t (v int); INSERT INTO dsql_runs_t "
                     f"VALUES (7); GRANT ALL ON dsql_runs_t TO {ROLE}; "
                     f"ALTER ROLE {ROLE} RESET client_connection_check_interval;")

        ipc = Ipc(env)
        try:
            # One run: a result, a positioned server error, a streamed result.
            script = ("-- 😀 three statements\nSELECT 1 AS a;\nSELECT nope FROM pg_class;\n"
                      "SELECT g, md5(g::text) FROM generate_series(1, 12000) g")
            first = ipc.call("run_dsql_script", run_request("tab-1", script))
            run = first.get("reply") or {}
            check("first state", (first.get("ok"), run.get("state"), run.get("finishedAt")), (True, "running", None))
            check("first statements", [s["state"] for s in run.get("statements", [])], ["pending"] * 3)
            run_id = run.get("runId", "")
            during = ipc.call("get_dsql_session_status", {"tabId": "tab-1"}).get("reply") or {}
            last = ipc.final(run_id)
            check("final state", (last.get("state"), last.get("error")), ("completed", None))
            statements = last.get("statements") or [{}, {}, {}]
            check("statement states", [s.get("state") for s in statements], ["succeeded", "failed", "succeeded"])
            one = statements[0].get("result") or {}
            check("first result", (one.get("columns"), one.get("rowCount"), one.get("complete")),
                  ([{"name": "a", "typeName": "int4", "annotation": None}], 1, True))
            error = statements[1].get("error") or {}
            check("error", (error.get("kind"), error.get("sqlState")), ("database", "42703"))
            check("error position", error.get("scriptPosition"), utf16(script[:script.index("nope")]))
            big = statements[2].get("result") or {}
            check("streamed result", (big.get("rowCount"), big.get("complete"), big.get("sortable")), (12000, True, True))
            meta_path = os.path.join(data, "sql-results", "dsql", big.get("resultId", "-"), "meta.json")
            try:
                with open(meta_path) as f:
                    check("stored rows", json.load(f).get("rowCount"), 12000)
            except OSError as e:
                failures.append(f"meta.json: {e}")
            updates = [l["payload"]["run"] for l in ipc.seen
                       if l.get("event") == "dsql_run_updated" and l["payload"]["run"]["runId"] == run_id]
            check("last update is the final one", (updates[-1] if updates else {}).get("state"), "completed")
            check("the window's run is the run's status", last,
                  ipc.call("get_dsql_run_status", {"runId": run_id}).get("reply"))
            # The log entry follows the final status.
            ipc.until(lambda l: l.get("event") == "backend-log" and l["payload"].get("requestId") == run_id,
                      "the run's log entry")
            logs = [l["payload"] for l in ipc.seen if l.get("event") == "backend-log"
                    and l["payload"].get("requestId") == run_id]
            check("log entries", len(logs), 1)
            if logs:
                check("log level", logs[0].get("level"), "error")
                check("log sql", (logs[0].get("details") or {}).get("sql"),
                      "SELECT 1 AS a;\nSELECT nope FROM pg_class;\n"
                      "SELECT g, md5(g::text) FROM generate_series(1, 12000) g;")
            check("run id while running", during.get("runId"), run_id)
            after = ipc.call("get_dsql_session_status", {"tabId": "tab-1"}).get("reply") or {}
            check("run id after", after.get("runId"), None)
            used = db.execute("SELECT last_used_at FROM dsql_connection WHERE id = ?", (CONNECTION_ID,)).fetchone()
            check("last use recorded", bool(used and used[0]), True)

            # One run per tab; a cancel stops the statement on the server and
            # keeps the tab's session: the cancelled UPDATE changed nothing and
            # the session's temporary table is still there.
            made = ipc.call("run_dsql_script", run_request("tab-2", "CREATE TEMP TABLE runs_tmp AS SELECT 1 AS v"))
            ipc.final((made.get("reply") or {}).get("runId", ""))
            sleeping = ipc.call("run_dsql_script", run_request(
                "tab-2", "UPDATE dsql_runs_t SET v = 8 FROM (SELECT pg_sleep(30)) s; SELECT 2")).get("reply")
            sleeping_id = (sleeping or {}).get("runId", "")
            ipc.until(lambda l: l.get("event") == "dsql_run_updated" and l["payload"]["run"]["runId"] == sleeping_id
                      and l["payload"]["run"]["statements"][0]["state"] == "running", "the sleep to start")
            active = (f"SELECT count(*) FROM pg_stat_activity WHERE usename = '{ROLE}' AND state = 'active' "
                      "AND query LIKE 'UPDATE dsql_runs_t%'")
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline and psql(server, active) != "1":
                time.sleep(0.1)
            refused = ipc.call("run_dsql_script", run_request("tab-2", "SELECT 3"))
            check("second run", (refused.get("ok"), refused.get("error")),
                  (False, "A run is already in progress in this tab. Cancel it or wait for it to finish."))
            started = time.monotonic()
            cancelled = ipc.call("cancel_dsql_run", {"tabId": "tab-2"})
            check("cancel answered within 5 s", time.monotonic() - started < 5.5, True)
            check("cancel answer", (cancelled.get("ok"), (cancelled.get("reply") or {}).get("runId")), (True, None))
            ended = ipc.final(sleeping_id)
            check("cancelled run", ended.get("state"), "cancelled")
            check("cancelled statements", [(s.get("state"), (s.get("error") or {}).get("kind"), s.get("commitStatus"))
                                           for s in ended.get("statements", [])],
                  [("cancelled", "cancelled", "rolledBack"), ("notRun", None, None)])
            check("the statement stopped on the server", psql(server, active), "0")
            check("the cancelled UPDATE changed nothing", psql(server, "SELECT v FROM dsql_runs_t"), "7")
            kept = ipc.call("run_dsql_script", run_request("tab-2", "SELECT v FROM runs_tmp"))
            kept_run = ipc.final((kept.get("reply") or {}).get("runId", ""))
            check("the session's temporary table", [s.get("state") for s in kept_run.get("statements", [])],
                  ["succeeded"])
            # So does a cancel sent the moment a run that begins with a SET starts.
            for try_no in range(5):
                quick = ipc.call("run_dsql_script", run_request(
                    "tab-2", f"SET work_mem = '{9 + try_no}MB'; SELECT pg_sleep(0.5)")).get("reply") or {}
                ipc.call("cancel_dsql_run", {"tabId": "tab-2"})
                ipc.final(quick.get("runId", ""))
            kept = ipc.final((ipc.call("run_dsql_script", run_request("tab-2", "SELECT v FROM runs_tmp"))
                              .get("reply") or {}).get("runId", ""))
            check("the temporary table after cancels around a SET",
                  [s.get("state") for s in kept.get("statements", [])], ["succeeded"])
            check("no session notices after cancels around a SET",
                  (ipc.call("get_dsql_session_status", {"tabId": "tab-2"}).get("reply") or {}).get("notices"), [])

            # A statement that catches the cancel goes on: after the wait its
            # session is given up, the notices say so and what it lost, and
            # the old backend is ended on the server (the server would not
            # notice the closed client before the loop ends). The statement
            # keeps the notices it raised, which say why the cancel failed.
            ipc.final((ipc.call("run_dsql_script", run_request("tab-7", "CREATE TEMP TABLE keep_me AS SELECT 1 AS v"))
                       .get("reply") or {}).get("runId", ""))
            stubborn = ipc.call("run_dsql_script", run_request(
                "tab-7", "DO $$ BEGIN RAISE NOTICE 'started'; LOOP BEGIN PERFORM pg_sleep(0.05); "
                         "EXCEPTION WHEN query_canceled THEN RAISE NOTICE 'swallowed a cancel'; "
                         "END; END LOOP; END $$")).get("reply") or {}
            looping = (f"SELECT pid FROM pg_stat_activity WHERE usename = '{ROLE}' AND state = 'active' "
                       "AND query LIKE 'DO $$%'")
            deadline = time.monotonic() + WAIT
            pid = ""
            while time.monotonic() < deadline and not pid:
                pid = psql(server, looping)
                time.sleep(0.1)
            ipc.call("cancel_dsql_run", {"tabId": "tab-7"})
            given_up = ipc.final(stubborn.get("runId", ""))
            check("the loop ended cancelled", [s.get("state") for s in given_up.get("statements", [])], ["cancelled"])
            for source, run in (("final update", given_up),
                                ("run status", ipc.call("get_dsql_run_status", {"runId": stubborn.get("runId", "")})
                                 .get("reply") or {})):
                # One "swallowed a cancel" for each cancel the server took: a
                # second one may land before the statement is given up.
                heard = [n.get("message") for n in (run.get("statements") or [{}])[0].get("notices", [])]
                check(f"the abandoned statement's notices ({source})",
                      (heard[:2], set(heard[1:])), (["started", "swallowed a cancel"], {"swallowed a cancel"}))
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline and psql(server, f"SELECT count(*) FROM pg_stat_activity "
                                                               f"WHERE pid = {int(pid or 0)}") != "0":
                time.sleep(0.1)
            check("the old backend ended on the server",
                  psql(server, f"SELECT count(*) FROM pg_stat_activity WHERE pid = {int(pid or 0)}"), "0")
            replaced = (ipc.call("get_dsql_session_status", {"tabId": "tab-7"}).get("reply") or {}).get("notices", [])
            # DO may write: its outcome is unknown as well. The temporary table is named.
            check("the notices say the session was replaced", [n.get("kind") for n in replaced],
                  ["temporaryTablesLost", "unknownOutcome", "sessionReplaced"])
            check("and what it lost", "temporary tables, prepared statements and any open transaction"
                  in (replaced[-1].get("message", "") if replaced else ""), True)
            after = ipc.final((ipc.call("run_dsql_script", run_request("tab-7", "SELECT v FROM keep_me"))
                               .get("reply") or {}).get("runId", ""))
            check("the new session has no temporary table",
                  [(s.get("error") or {}).get("sqlState") for s in after.get("statements", [])], ["42P01"])

            # Closing a tab whose write runs outside a transaction: the server
            # is asked to cancel it before the session closes, so it ends there
            # at once and nothing of it lands (a closed client alone would not
            # stop it before its sleep ends); the log says what became of it.
            closing = ipc.call("run_dsql_script", run_request(
                "tab-9", "UPDATE dsql_runs_t SET v = 70 WHERE pg_sleep(15) IS NOT NULL")).get("reply") or {}
            closing_id = closing.get("runId", "")
            writing = (f"SELECT pid FROM pg_stat_activity WHERE usename = '{ROLE}' AND state = 'active' "
                       "AND query LIKE 'UPDATE dsql_runs_t SET v = 70%'")
            deadline = time.monotonic() + WAIT
            pid = ""
            while time.monotonic() < deadline and not pid:
                pid = psql(server, writing)
                time.sleep(0.1)
            check("the write runs", bool(pid), True)
            closed_at = time.monotonic()
            check("close answer", ipc.call("close_dsql_session", {"tabId": "tab-9"}).get("ok"), True)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and psql(server, writing):
                time.sleep(0.05)
            check("the closed tab's write stopped on the server at once",
                  (psql(server, writing), time.monotonic() - closed_at < 5), ("", True))
            entry = (ipc.until(lambda l: l.get("event") == "backend-log"
                               and l["payload"].get("requestId") == closing_id, "the closed tab's run log entry")
                     or {}).get("payload") or {}
            check("the log says the write was cancelled and rolled back",
                  [(st.get("state"), st.get("commitStatus")) for st in (entry.get("details") or {}).get("statements")
                   or []], [("cancelled", "rolledBack")])
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline and psql(server, f"SELECT count(*) FROM pg_stat_activity "
                                                               f"WHERE pid = {int(pid or 0)}") != "0":
                time.sleep(0.1)
            check("the closed tab's write never landed", psql(server, "SELECT v FROM dsql_runs_t"), "7")

            # Row limits.
            for limit in (0, 500001):
                answer = ipc.call("run_dsql_script", run_request("tab-3", "SELECT 1", limit))
                check(f"row limit {limit}", (answer.get("ok"), answer.get("error")),
                      (False, "The row limit must be between 1 and 500,000."))
            limited = ipc.call("run_dsql_script", run_request("tab-3", "SELECT g FROM generate_series(1, 100) g", 5))
            limited_run = ipc.final((limited.get("reply") or {}).get("runId", ""))
            rows = ((limited_run.get("statements") or [{}])[0].get("result") or {}).get("rowCount")
            check("limited rows", rows, 5)

            # An empty script; the two runs kept per tab.
            empty = ipc.call("run_dsql_script", run_request("tab-3", "  -- nothing\n")).get("reply") or {}
            check("empty run", (empty.get("state"), empty.get("finishedAt") == empty.get("startedAt")),
                  ("completed", True))
            third = ipc.call("run_dsql_script", run_request("tab-3", "SELECT 1")).get("reply") or {}
            ipc.final(third.get("runId", ""))
            gone = ipc.call("get_dsql_run_status", {"runId": (limited.get("reply") or {}).get("runId", "")})
            check("oldest run forgotten", (gone.get("ok"), gone.get("reply")), (True, None))
            kept = ipc.call("get_dsql_run_status", {"runId": third.get("runId", "")}).get("reply") or {}
            check("newest run kept", kept.get("state"), "completed")

            # A result that streams for over a second is readable while it grows:
            # running summaries (not complete), paced at four updates a second.
            slow = ipc.call("run_dsql_script", run_request(
                "tab-5", "SELECT g, pg_sleep(0.002) FROM generate_series(1, 600) g")).get("reply") or {}
            slow_id = slow.get("runId", "")
            began = time.monotonic()
            slow_run = ipc.final(slow_id)
            took = time.monotonic() - began
            slow_updates = [l["payload"]["run"] for l in ipc.seen
                            if l.get("event") == "dsql_run_updated" and l["payload"]["run"]["runId"] == slow_id]
            # The final update carries no statement when the last change went out before it.
            growing = [(u["statements"][0].get("result") or {}) for u in slow_updates if u["statements"]]
            partial = [r for r in growing if r and not r.get("complete")]
            if not partial or not all(0 < r["rowCount"] < 600 for r in partial):
                failures.append(f"no running summary while streaming: {growing!r}")
            if [r["rowCount"] for r in partial] != sorted(r["rowCount"] for r in partial):
                failures.append(f"the running summary shrank: {partial!r}")
            final_result = (slow_run.get("statements") or [{}])[0].get("result") or {}
            check("streamed to the end", (final_result.get("rowCount"), final_result.get("complete")), (600, True))
            if len(slow_updates) > 4 * took + 3:  # paced ones, the first and the final
                failures.append(f"{len(slow_updates)} updates in {took:.2f} s")

            # A long statement's notices reach the window while it runs, each
            # once: the running updates, merged as the window merges them,
            # hold what the final one holds.
            noisy = ipc.call("run_dsql_script", run_request(
                "tab-8", "DO $$ BEGIN FOR i IN 1..40 LOOP RAISE NOTICE 'step % of 40', i; PERFORM pg_sleep(0.03); "
                         "END LOOP; END $$")).get("reply") or {}
            noisy_id = noisy.get("runId", "")
            noisy_run = ipc.final(noisy_id)
            while_running = [s for l in ipc.seen if l.get("event") == "dsql_run_updated"
                             and l["payload"]["run"]["runId"] == noisy_id
                             for s in l["payload"]["run"]["statements"] if s["state"] == "running" and s["notices"]]
            check("notices while the statement ran", len(while_running) > 0, True)
            check("each notice sent once", sum(len(s["notices"]) for s in while_running) <= 40, True)
            final_notices = (noisy_run.get("statements") or [{}])[0].get("notices", [])
            check("every notice, in order, as the window merged them", [n.get("message") for n in final_notices],
                  [f"step {i} of 40" for i in range(1, 41)])
            status = ipc.call("get_dsql_run_status", {"runId": noisy_id}).get("reply") or {}
            check("the window's notices are the run's", final_notices,
                  (status.get("statements") or [{}])[0].get("notices"))

            # A statement raising more notices than a run keeps: the first and
            # the last 500 stay, the rest are counted where they were, in every
            # update (none carries more than the kept ones), in the window's
            # merge of them and in the status command.
            flood = ipc.call("run_dsql_script", run_request(
                "tab-8", "DO $$ BEGIN FOR i IN 1..30000 LOOP RAISE NOTICE 'n%', i; "
                         "IF i % 3000 = 0 THEN PERFORM pg_sleep(0.3); END IF; END LOOP; END $$")).get("reply") or {}
            flood_id = flood.get("runId", "")
            flood_run = ipc.final(flood_id)
            flood_updates = [s for l in ipc.seen if l.get("event") == "dsql_run_updated"
                             and l["payload"]["run"]["runId"] == flood_id for s in l["payload"]["run"]["statements"]]
            check("flood: the statement ran", (flood_run.get("statements") or [{}])[0].get("state"), "succeeded")
            check("flood: updates while it ran, none carrying more than the kept notices",
                  (len([s for s in flood_updates if s["state"] == "running" and s["notices"]]) > 1,
                   max((len(s["notices"]) for s in flood_updates), default=0) <= 1000), (True, True))
            kept = (flood_run.get("statements") or [{}])[0]
            check("flood: the first and the last notices, the rest counted",
                  ([n.get("message") for n in kept.get("notices", [])], kept.get("noticesOmitted")),
                  ([f"n{i}" for i in range(1, 501)] + [f"n{i}" for i in range(29501, 30001)],
                   {"after": 500, "count": 29000}))
            status = ipc.call("get_dsql_run_status", {"runId": flood_id}).get("reply") or {}
            told = (status.get("statements") or [{}])[0]
            check("flood: the status command says the same",
                  (told.get("notices"), told.get("noticesOmitted")), (kept.get("notices"), kept.get("noticesOmitted")))

            # A long script's session state turns at every statement; the window
            # follows it at the run updates' pace, and the settled state comes last.
            seen_before = len(ipc.seen)
            many = ipc.call("run_dsql_script", run_request("tab-6", "SELECT pg_sleep(0.001);\n" * 400)).get("reply") or {}
            began = time.monotonic()
            many_run = ipc.final(many.get("runId", ""))
            took = time.monotonic() - began
            check("long script", (many_run.get("state"), len(many_run.get("statements") or [])), ("completed", 400))
            last_session = ipc.until(lambda l: l.get("event") == "dsql_session_updated"
                                     and l["payload"]["session"]["tabId"] == "tab-6"
                                     and l["payload"]["session"].get("runId") is None
                                     and l["payload"]["session"]["state"] == "idle", "the long script's settled session")
            sessions = [l for l in ipc.seen[seen_before:] if l.get("event") == "dsql_session_updated"
                        and l["payload"]["session"]["tabId"] == "tab-6"]
            if len(sessions) > 4 * took + 6:  # paced ones, the connect, the run's start and end
                failures.append(f"{len(sessions)} session updates for 400 statements in {took:.2f} s")
            check("settled session last", sessions[-1] if sessions else None, last_session)

            # COPY FROM STDIN is not sent; commit status; a job id.
            # A query failing after some of its rows arrived keeps none of them.
            results_dir = os.path.join(data, "sql-results", "dsql")
            before = set(os.listdir(results_dir))
            mixed = ipc.call("run_dsql_script", run_request(
                "tab-4", "COPY dsql_runs_t FROM STDIN; INSERT INTO dsql_runs_t VALUES (1); "
                         "SELECT 1 / (g - 5) FROM generate_series(1, 10) g; SELECT 'j-1' AS job_id"))
            mixed_run = ipc.final((mixed.get("reply") or {}).get("runId", ""))
            s = mixed_run.get("statements") or [{}, {}, {}, {}]
            check("copy", (s[0].get("state"), (s[0].get("error") or {}).get("kind")), ("notRun", "copyFromStdinBlocked"))
            check("insert", (s[1].get("state"), s[1].get("commitStatus"), s[1].get("rowsAffected")),
                  ("succeeded", "committed", 1))
            check("failed midway", (s[2].get("state"), (s[2].get("error") or {}).get("sqlState"), s[2].get("result")),
                  ("failed", "22012", None))
            job = s[3].get("job") or {}
            check("job", (job.get("jobId"), job.get("state")), ("j-1", "submitted"))
            check("stored results of the run", sorted(set(os.listdir(results_dir)) - before),
                  [(s[3].get("result") or {}).get("resultId")])
        finally:
            ipc.close()
            db.close()
    finally:
        psql(server, "DROP TABLE IF EXISTS dsql_runs_t;")
        shutil.rmtree(work, ignore_errors=True)
    return report("dsql-runs: all checks passed")


if __name__ == "__main__":
    sys.exit(main())
