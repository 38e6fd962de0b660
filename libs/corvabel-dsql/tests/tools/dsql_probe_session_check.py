#!/usr/bin/env python3
"""Checks `dsql-probe session` against the tests' PostgreSQL 15 server: a
changed search_path survives a renewal; a transaction lost when the server
ends the session leaves "transactionRolledBack" and the next run reconnects
with the setting; a cancel stops pg_sleep on the server and keeps the
session (backend, temporary table), a cancelled INSERT outside a transaction
is rolled back, and one inside a transaction leaves it failed; a cancel
around a SET keeps the session. Settings changed by a DO block or a function
carry over to the next session like a SET's; a function named like the
settings calls earlier on the search_path never stands in for them; a
session the server ends names the temporary tables it held."""
import json
import os
import subprocess
import sys
import time

from probe_checks import check, failures, read_env, report

PROBE = sys.argv[1]
ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc"
ENV = dict(os.environ, AWS_ACCESS_KEY_ID="AKID", AWS_SECRET_ACCESS_KEY="SECRET")


def connect_options(server):
    return ["--arn", ARN, "--user", "postgres", "--endpoint", "localhost", "--port", server["PGPORT"],
            "--trust", "customCaOnly", "--ca", server["PG_CA_FILE"]]


class Session:
    def __init__(self, server, *extra):
        self.process = subprocess.Popen([PROBE, "session", *connect_options(server), *extra], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=ENV)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise RuntimeError(f"the probe ended after {line!r}")
        return json.loads(answer)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def admin_query(server, sql):
    out = subprocess.run([PROBE, "query", *connect_options(server), "--sql", sql], capture_output=True, text=True,
                         env=ENV, timeout=60)
    return json.loads(out.stdout.splitlines()[0])["outcomes"][0]["rows"]


def until(done, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.05)
    return False


def first_row(run):
    return run["statements"][-1]["rows"][0][0]


def run_rows(session, script):
    ran = session.send("run " + script)
    return ran["state"], [(st["rows"] or [None])[0] for st in ran["statements"]]


def settings_by_code(server):
    """Settings a DO block or a function changed are on the next session,
    after the server ended the old one and after a renewal."""
    admin_query(server, "CREATE OR REPLACE FUNCTION public.probe_setup() RETURNS void LANGUAGE plpgsql AS "
                        "$$ BEGIN PERFORM set_config('application_name', 'probe_fn', false); END $$")
    s = Session(server)
    try:
        check("settings by code", s.send("run DO $$ BEGIN SET TIME ZONE 'Asia/Kolkata'; END $$; "
                                         "DO $$ BEGIN PERFORM set_config('search_path', 'probe_app, public', false); "
                                         "END $$; SELECT public.probe_setup()")["state"], "completed")
        check("settings by code captured", s.send("status")["settings"],
              {"application_name": "probe_fn", "search_path": "probe_app, public", "timezone": "Asia/Kolkata"})
        read = ("SELECT current_setting('TimeZone'), current_setting('search_path'), "
                "current_setting('application_name')")
        pid = first_row(s.send("run SELECT pg_backend_pid()"))
        admin_query(server, f"SELECT pg_terminate_backend({pid})")
        if not until(lambda: s.send("status")["state"] == "closed"):
            failures.append("the ended session was not noticed")
        want = ["Asia/Kolkata", "probe_app, public", "probe_fn"]
        check("settings by code after the server ended the session", run_rows(s, read), ("completed", [want]))
        s.send("advance 3301")
        s.send("tick")
        check("settings by code after a renewal", run_rows(s, read), ("completed", [want]))
        check("no notices", [n["kind"] for n in s.send("take-notices")["notices"]], [])
    finally:
        s.close()


def own_calls_and_temporary_tables(server):
    """current_setting and set_config earlier on the search_path, held up by
    a lock another session holds, never stand in for the product's own
    calls: the settings read after a SET and the restore after a renewal go
    through. The server ending the session names its temporary table."""
    admin_query(server, "DROP SCHEMA IF EXISTS probe_trap CASCADE")
    admin_query(server, "CREATE SCHEMA probe_trap")
    admin_query(server, "CREATE TABLE probe_trap.gate (v int)")
    for signature, body in (("current_setting(text, boolean)", "SELECT pg_catalog.current_setting($1, $2)"),
                            ("set_config(text, text, boolean)", "SELECT pg_catalog.set_config($1, $2, $3)")):
        admin_query(server, f"CREATE FUNCTION probe_trap.{signature} RETURNS text LANGUAGE sql AS "
                            f"$$ {body} FROM (SELECT count(*) FROM probe_trap.gate) g $$")
    holder = Session(server)
    s = Session(server, "--settings-timeout", "5")
    try:
        check("gate held", holder.send("run BEGIN; LOCK TABLE probe_trap.gate IN ACCESS EXCLUSIVE MODE")["state"],
              "completed")
        began = time.monotonic()
        ran = s.send("run SET search_path = probe_trap, pg_catalog, public; SELECT 1")
        check("the settings read passes the trap", [st["state"] for st in ran["statements"]],
              ["succeeded", "succeeded"])
        check("without waiting on the gate", time.monotonic() - began < 4, True)
        check("trap search_path captured", s.send("status")["settings"],
              {"search_path": "probe_trap, pg_catalog, public"})
        s.send("advance 3301")
        s.send("tick")
        check("the restore passes the trap", run_rows(s, "SHOW search_path"),
              ("completed", [["probe_trap, pg_catalog, public"]]))
        check("nothing lost", [n["kind"] for n in s.send("take-notices")["notices"]], [])
        holder.send("run ROLLBACK")

        check("temporary table", s.send("run CREATE TEMP TABLE keep_me (v int)")["state"], "completed")
        pid = first_row(s.send("run SELECT pg_backend_pid()"))
        admin_query(server, f"SELECT pg_terminate_backend({pid})")
        if not until(lambda: s.send("status")["state"] == "closed"):
            failures.append("the ended session was not noticed")
        check("the ended session names its temporary table", [n["kind"] for n in s.send("take-notices")["notices"]],
              ["temporaryTablesLost"])
    finally:
        holder.close()
        s.close()
        admin_query(server, "DROP SCHEMA IF EXISTS probe_trap CASCADE")


def main():
    server = read_env(os.environ["CORVABEL_PG_TEST_DIR"])
    settings_by_code(server)
    own_calls_and_temporary_tables(server)
    s = Session(server)
    try:
        # The setting is captured before the next statement and re-applied
        # on the renewed connection.
        check("set", s.send("run SET search_path TO app, public; SELECT 1")["state"], "completed")
        before = s.send("status")
        check("captured", before["settings"], {"search_path": "app, public"})
        old_pid = first_row(s.send("run SELECT pg_backend_pid()"))
        s.send("advance 3301")
        s.send("tick")
        after = s.send("status")
        check("renewed state", after["state"], "idle")
        if after["connectedAt"] == before["connectedAt"]:
            failures.append("the tick did not renew the connection")
        check("renewed search_path", first_row(s.send("run SHOW search_path")), "app, public")
        new_pid = first_row(s.send("run SELECT pg_backend_pid()"))
        if new_pid == old_pid:
            failures.append("the renewal kept the same backend")

        # The server ends the session while a transaction is open.
        pid = first_row(s.send("run BEGIN; SELECT pg_backend_pid()"))
        check("in transaction", s.send("status")["state"], "inTransaction")
        admin_query(server, f"SELECT pg_terminate_backend({pid})")
        if not until(lambda: s.send("status")["state"] == "closed"):
            failures.append("the closed session was not noticed")
        check("lost transaction", [n["kind"] for n in s.send("take-notices")["notices"]], ["transactionRolledBack"])
        check("reconnected search_path", first_row(s.send("run SHOW search_path")), "app, public")

        # A cancel asks the server to cancel the statement, as psql's Ctrl-C
        # does: the statement ends cancelled at once and the session stays,
        # its backend and its temporary table with it.
        s.send("run CREATE TEMP TABLE probe_session_tmp (v text); INSERT INTO probe_session_tmp VALUES ('a')")
        pid = first_row(s.send("run SELECT pg_backend_pid()"))
        began = time.monotonic()
        cancelled = s.send("cancel-after 300 SELECT pg_sleep(30)")
        check("cancel state", cancelled["state"], "cancelled")
        check("cancel statement", cancelled["statements"][0]["state"], "cancelled")
        check("cancel error", cancelled["statements"][0]["error"]["kind"], "cancelled")
        check("cancelled at once", time.monotonic() - began < 10, True)
        check("same backend after the cancel", first_row(s.send("run SELECT pg_backend_pid()")), pid)
        check("temporary table kept", first_row(s.send("run SELECT count(*) FROM probe_session_tmp")), "1")

        # A cancelled write outside a transaction was rolled back by the server.
        inserted = s.send("cancel-after 300 INSERT INTO probe_session_tmp SELECT pg_sleep(30)::text")
        statement = inserted["statements"][0]
        check("insert state", statement["state"], "cancelled")
        check("insert commit status", statement["commitStatus"], "rolledBack")
        check("insert error", statement["error"]["kind"], "cancelled")
        check("insert notice", s.send("take-notices")["notices"], [])
        check("nothing inserted", first_row(s.send("run SELECT count(*) FROM probe_session_tmp")), "1")

        # Inside a transaction the server's state is the tab's: failed, not
        # rolled back, until the user ends it.
        s.send("run BEGIN; INSERT INTO probe_session_tmp VALUES ('b')")
        in_transaction = s.send("cancel-after 300 SELECT pg_sleep(30)")
        check("cancel in a transaction", in_transaction["statements"][0]["state"], "cancelled")
        check("failed transaction", s.send("status")["state"], "failedTransaction")
        check("rollback", s.send("run ROLLBACK")["state"], "completed")
        check("after cancel", first_row(s.send("run SELECT count(*) FROM probe_session_tmp")), "1")
        check("same backend at the end", first_row(s.send("run SELECT pg_backend_pid()")), pid)

        # A cancel that lands on a SET, just after it, on the settings read
        # that follows it, or as a run ending in a SET ends, keeps the
        # session: its backend, temporary table, prepared statement and
        # settings, the SET's own value exactly when the SET succeeded.
        s.send("run SET application_name = 'probe_keep'; SET TIME ZONE 'Asia/Tokyo'; "
               "CREATE TEMP TABLE keep_me (v int); PREPARE p1 AS SELECT 41 + 1")
        state = {"work_mem": first_row(s.send("run SHOW work_mem"))}
        kept_failures = []

        def cancelled_set(name, command, script, set_index, try_no):
            value = f"{8 + try_no}MB"
            ran = s.send(command + " " + script.format(value))
            if ran["statements"][set_index]["state"] == "succeeded":
                state["work_mem"] = value
            after = s.send("run SELECT pg_backend_pid(), current_setting('work_mem'), "
                           "current_setting('application_name'), current_setting('TimeZone'), "
                           "(SELECT count(*) FROM keep_me); EXECUTE p1")
            seen = [after["state"], *(after["statements"][0]["rows"] or [[None]])[0],
                    (after["statements"][1]["rows"] or [[None]])[0][0]]
            want = ["completed", pid, state["work_mem"], "probe_keep", "Asia/Tokyo", "0", "42"]
            if seen != want:
                kept_failures.append(f"{name} try {try_no}: {seen!r}, wanted {want!r}; the run: {ran!r}")

        sleep_after_set = "SET work_mem = '{}'; SELECT pg_sleep(0.5)"
        cases = [("cancelled as the SET ends", "cancel-at finished 0", sleep_after_set, 0),
                 ("cancelled as a lone SET is sent", "cancel-at started 0", "SET work_mem = '{}'", 0),
                 ("cancelled as a closing SET ends", "cancel-at finished 1", "SELECT 1; SET work_mem = '{}'", 1)]
        for name, command, script, set_index in cases:
            for try_no in range(3):
                cancelled_set(name, command, script, set_index, try_no)
        for try_no in range(20):
            cancelled_set("cancelled at once", "cancel-after 0", sleep_after_set, 0, try_no)
            cancelled_set("a lone SET cancelled at once", "cancel-after 0", "SET work_mem = '{}'", 0, try_no)
        check("sessions kept through cancels around a SET", kept_failures[:3], [])
        check("no session notices after those cancels", [n["kind"] for n in s.send("take-notices")["notices"]], [])
        s.send("close")
        closed = s.send("run SELECT 1")
        check("closed run", closed["error"], {"kind": "sessionClosed", "message": "This tab's session is closed."})
    finally:
        s.close()
    return report()


if __name__ == "__main__":
    sys.exit(main())
