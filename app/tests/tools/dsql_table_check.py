#!/usr/bin/env python3
"""Checks the table editor commands of corvabel-ipc against the tests'
PostgreSQL 15 server (TLS, the trust role) standing in for a cluster: keyset
and offset pages of a table, the user's filter and its parameters, and
change sets previewed and applied in a transaction of their own or inside
the tab's open one.

usage: dsql_table_check.py CORVABEL_IPC PROBE_CHECKS_DIR"""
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
CONNECTION_ID = "c0ffee00-0000-4000-8000-000000000076"
WAIT = 60

SETUP = f"""
DROP SCHEMA IF EXISTS tedit CASCADE;
CREATE SCHEMA tedit;
CREATE TABLE tedit.items (id int PRIMARY KEY, name text, code text NOT NULL);
INSERT INTO tedit.items SELECT g, CASE WHEN g % 10 = 0 THEN NULL ELSE 'n' || (g % 37) END, 'c' || g
  FROM generate_series(1, 1000) g;
CREATE TABLE tedit.loose (v int, name text UNIQUE);
INSERT INTO tedit.loose SELECT g, 'l' || g FROM generate_series(1, 150) g;
CREATE TYPE tedit.pair AS (n int, doc json);
CREATE TYPE tedit.spot AS (p point);
CREATE TABLE tedit.odd (id int PRIMARY KEY, pair tedit.pair, spot tedit.spot, pairs tedit.pair[], path jsonpath,
  snap pg_snapshot, doc json, pt point, x xml);
INSERT INTO tedit.odd VALUES
  (1, ROW(1, '{{"a": [1, 2]}}'), ROW('(1,2)'), ARRAY[ROW(2, '{{"b": "it''s"}}'), ROW(3, NULL)]::tedit.pair[],
   '$.a[*] ? (@ > 1)', '10:20:10,14,15', '{{"k": 1}}', '(1.5,-2)', '<a b="c">d</a>'),
  (2, ROW(NULL, '[]'), ROW(NULL), '{{}}', 'strict $.x', '5:5:', '"text"', '(0,0)', '<e/>'),
  (3, ROW(7, 'null'), ROW('(3,4)'), ARRAY[ROW(4, '{{}}')]::tedit.pair[], '$', '1:9:3', '[1, 2]', '(9,9)', 'plain');
CREATE TYPE tedit.stamp AS (d date, x float8);
CREATE TABLE tedit.fmt (id int PRIMARY KEY, f8 float8, f4 real, d date, ts timestamp, tstz timestamptz, tm time,
  iv interval, f8s float8[], ds date[], span tsrange, pt point, stamp tedit.stamp, note text);
INSERT INTO tedit.fmt SELECT g, 0.1::float8 + 0.2 * g, (1::real / 3) * g, date '2024-04-03', '2024-04-03 10:20:30.5',
  '2024-04-03 10:20:30.5+02', '10:20:30.5', interval '-1 day +02:03:04.5' * g, ARRAY[pi() * g, 1e-7],
  ARRAY[date '2024-04-03'], tsrange('2024-04-03 10:00', '2024-05-01 11:30'),
  point(pi(), 0.1 + 0.2), ROW(date '2024-04-03', 1.0000000000000002::float8)::tedit.stamp, 'n' || g FROM generate_series(1, 6) g;
GRANT USAGE ON SCHEMA tedit TO {ROLE};
GRANT ALL ON ALL TABLES IN SCHEMA tedit TO {ROLE};
"""
TEARDOWN = "DROP SCHEMA IF EXISTS tedit CASCADE;"
TAB = "tab-edit"
NO_KEY = ("Editing needs a primary key or a unique index on NOT NULL columns, and this table has neither, so rows "
          "can't be identified. You can still change rows with SQL.")


def psql(server, sql):
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", server["PG_SOCKET_DIR"], "-p",
                          server["PGPORT"], "-U", "postgres", "-d", "postgres"], input=sql, text=True, check=True,
                         capture_output=True)
    return out.stdout.strip()



def page_request(table, page_size, cursor=None, sort=None, predicate=None, params=None):
    request = {"tabId": TAB, "connectionId": CONNECTION_ID, "schema": "tedit", "table": table, "pageSize": page_size}
    if cursor is not None:
        request["cursor"] = cursor
    if sort is not None:
        request["sort"] = sort
    if predicate is not None:
        request["predicate"] = predicate
    if params is not None:
        request["params"] = params
    return request


def page_logs(ipc):
    return [l["payload"] for l in ipc.seen if l.get("event") == "backend-log"
            and str((l["payload"].get("details") or {}).get("sql", "")).startswith('SELECT * FROM "tedit".')]


def check_pages(ipc, server):
    sort = [{"column": "name", "descending": True, "nullsFirst": True}]
    ids, cursor, pages = [], None, []
    for _ in range(5):
        answer = ipc.call("fetch_dsql_table_page", page_request("items", 300, cursor, sort))
        check("page ok", (answer.get("ok"), answer.get("error")), (True, None))
        page = answer.get("reply") or {}
        pages.append(page)
        ids += [row[0] for row in page.get("rows", [])]
        cursor = page.get("nextCursor")
        if cursor is None:
            break
    check("page keys", list(pages[0]), ["columns", "rows", "nextCursor", "displaySql", "editability", "estimatedRows"])
    check("page sizes", [len(p.get("rows", [])) for p in pages], [300, 300, 300, 100])
    expected = psql(server, "SELECT id FROM tedit.items ORDER BY name DESC NULLS FIRST, id DESC").split("\n")
    check("pages follow the order", ids, expected)
    check("no row twice", len(set(ids)), 1000)
    check("last cursor", pages[-1].get("nextCursor", "x"), None)
    check("columns", [c["name"] for c in pages[0].get("columns", [])], ["id", "name", "code"])
    check("editable", pages[0].get("editability"), {"editable": True, "reason": None, "keyColumns": ["id"]})
    second = pages[1].get("displaySql", "") if len(pages) > 1 else ""
    first_cursor = pages[0].get("nextCursor") or {}
    check("cursor form", (len(first_cursor.get("values", [])), first_cursor.get("offset", "x")), (2, None))
    check("values written in", ("$1" not in second, f"'{first_cursor.get('values', ['?'])[0]}'" in second,
                                second.startswith('SELECT * FROM "tedit"."items" WHERE')), (True, True, True))
    check("one log entry per page", len(page_logs(ipc)), 4)

    filtered = ipc.call("fetch_dsql_table_page", page_request("items", 300, predicate="id > $1", params=["900"]))
    check("filtered rows", len((filtered.get("reply") or {}).get("rows", [])), 100)
    blank = ipc.call("fetch_dsql_table_page", page_request("items", 5, predicate="   ", params=["x"]))
    check("blank predicate", (blank.get("reply") or {}).get("displaySql"),
          'SELECT * FROM "tedit"."items" ORDER BY "id" ASC LIMIT 5')
    injected = ipc.call("fetch_dsql_table_page",
                        page_request("items", 10, predicate="true) ; DELETE FROM tedit.items WHERE (true"))
    check("second statement refused", (injected.get("ok"), bool(injected.get("error"))), (False, True))
    check("nothing deleted", psql(server, "SELECT count(*) FROM tedit.items"), "1000")
    check("failed page logged", len(page_logs(ipc)), 7)
    zero = ipc.call("fetch_dsql_table_page", page_request("items", 0))
    check("page size 0", zero.get("error"), "the page size must be at least 1")
    check("page size 0 not logged", len(page_logs(ipc)), 7)
    check("params null", ipc.call("fetch_dsql_table_page", dict(page_request("items", 5), params=None)).get("ok"),
          False)
    array = ipc.call("fetch_dsql_table_page", [TAB, CONNECTION_ID, "tedit", "items", None, [], [], None, 3])
    check("array form", len((array.get("reply") or {}).get("rows", [])), 3)

    loose = ipc.call("fetch_dsql_table_page", page_request("loose", 50)).get("reply") or {}
    check("offset cursor", loose.get("nextCursor"), {"values": [], "offset": 50})
    check("not editable", loose.get("editability"), {"editable": False, "reason": NO_KEY, "keyColumns": []})
    after = ipc.call("fetch_dsql_table_page", page_request("loose", 50, loose.get("nextCursor"))).get("reply") or {}
    check("next offset", (after.get("nextCursor"), after.get("displaySql", "").endswith("LIMIT 50 OFFSET 50")),
          ({"values": [], "offset": 100}, True))


def check_cancel(ipc, server):
    """A cancel of the tab reaches a running page: the server stops it, the
    page ends cancelled and the tab pages again on the same session."""
    slow = page_request("items", 1, predicate="id = 1 AND pg_sleep(60) IS NOT NULL")
    ident = ipc.send("fetch_dsql_table_page", slow)
    # Polled on the server (it is the only way to see the statement arrive).
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and psql(
            server, f"SELECT count(*) FROM pg_stat_activity WHERE usename = '{ROLE}' "
                    "AND query LIKE '%pg_sleep(60)%' AND state = 'active'") != "1":
        time.sleep(0.1)
    started = time.monotonic()
    ipc.call("cancel_dsql_run", {"tabId": TAB})
    answer = ipc.until(lambda l: l.get("id") == ident, "the cancelled page") or {}
    check("cancelled page", (answer.get("ok"), str(answer.get("error", "")).startswith(
        "The server stopped the statement at your request; the session was kept.")), (False, True))
    check("cancelled early", time.monotonic() - started < 30, True)
    again = ipc.call("fetch_dsql_table_page", page_request("items", 2))
    check("pages after a cancel", len((again.get("reply") or {}).get("rows", [])), 2)


def role_backends(server, where=""):
    return psql(server, f"SELECT string_agg(pid::text, ',' ORDER BY pid) FROM pg_stat_activity "
                        f"WHERE usename = '{ROLE}' {where}").split(",")


def check_cancel_apply(ipc, server):
    """A cancel of the tab reaches an apply waiting on a row lock: the server
    stops its UPDATE, the apply rolls its own transaction back, nothing is
    applied, and the tab keeps its backend, idle, for the next apply."""
    locker = subprocess.Popen(
        ["psql", "-X", "-q", "-h", server["PG_SOCKET_DIR"], "-p", server["PGPORT"], "-U", "postgres", "-d",
         "postgres", "-c", "BEGIN", "-c", "SELECT 1 FROM tedit.items WHERE id = 8 FOR UPDATE",
         "-c", "SELECT pg_sleep(61)"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and psql(
                server, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(61)%' "
                        "AND state = 'active' AND pid <> pg_backend_pid()") != "1":
            time.sleep(0.1)
        blocked = change_set(updates=[{"key": cells(id="8"), "set": cells(name="eight")}])
        ident = ipc.send("apply_dsql_table_changes", blocked)
        waiting = [""]
        while time.monotonic() < deadline and waiting == [""]:
            waiting = role_backends(server, "AND wait_event_type = 'Lock' AND query LIKE 'UPDATE%'")
            time.sleep(0.05)
        check("apply waits on the lock", len(waiting), 1)
        started = time.monotonic()
        ipc.call("cancel_dsql_run", {"tabId": TAB})
        answer = ipc.until(lambda l: l.get("id") == ident, "the cancelled apply") or {}
        result = answer.get("reply") or {}
        check("cancelled early", time.monotonic() - started < 30, True)
        check("cancelled apply", (answer.get("ok"), result.get("applied"), result.get("ownedTransaction"),
                                  result.get("failedStep"), (result.get("error") or {}).get("kind")),
              (True, False, True, "statement", "cancelled"))
        check("cancelled apply rolled back", (result.get("rolledBack"), result.get("commitStatus"),
                                              (result.get("session") or {}).get("state")),
              (True, "rolledBack", "idle"))
        # Still the tab's backend, no longer running and out of the failed
        # transaction: abandoned, it would wait on the lock.
        check("the server stopped the UPDATE",
              psql(server, f"SELECT state FROM pg_stat_activity WHERE pid = {int(waiting[0] or 0)}"), "idle")
    finally:
        psql(server, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(61)%' "
                     "AND pid <> pg_backend_pid()")
        locker.wait(timeout=WAIT)
    check("nothing applied", psql(server, "SELECT name FROM tedit.items WHERE id = 8"), "n8")
    again = change_set(updates=[{"key": cells(id="8"), "set": cells(name="eight"), "loaded": cells(name="n8")}])
    result = ipc.call("apply_dsql_table_changes", again).get("reply") or {}
    check("next apply in the tab", (result.get("applied"), result.get("commitStatus"), result.get("error")),
          (True, "committed", None))
    check("next apply's value", psql(server, "SELECT name FROM tedit.items WHERE id = 8"), "eight")
    check("on the same backend", psql(server, f"SELECT state || ' ' || query FROM pg_stat_activity "
                                               f"WHERE pid = {int(waiting[0] or 0)}"), "idle COMMIT")


def change_set(table="items", updates=(), inserts=(), deletes=()):
    return {"tabId": TAB, "connectionId": CONNECTION_ID, "schema": "tedit", "table": table,
            "updates": list(updates), "inserts": list(inserts), "deletes": list(deletes)}


def cells(**values):
    return [{"column": k, "value": v} for k, v in values.items()]


def check_changes(ipc, server):
    mixed = change_set(updates=[{"key": cells(id="1"), "set": cells(name="renamed")}],
                       deletes=[cells(id="2")],
                       inserts=[{"values": cells(id="2001", code="x")}, {"values": cells(id="2002", name="lacks")}])
    preview = ipc.call("preview_dsql_table_changes", mixed).get("reply") or {}
    check("preview statements", len(preview.get("statements", [])), 3)
    check("incomplete insert", preview.get("incompleteInserts"), [{"insertIndex": 1, "missingColumns": ["code"]}])
    check("preview joins", preview.get("joinsOpenTransaction"), False)
    refused = ipc.call("apply_dsql_table_changes", mixed)
    check("apply refused", refused.get("error"), "1 new row(s) are missing required values")
    check("nothing changed", psql(server, "SELECT name FROM tedit.items WHERE id = 1"), "n1")

    good = change_set(updates=[{"key": cells(id="3"), "set": cells(name="three")}],
                      inserts=[{"values": cells(id="3001", name=None, code="z")}])
    result = ipc.call("apply_dsql_table_changes", good).get("reply") or {}
    check("result keys", list(result), ["applied", "statementsRun", "ownedTransaction", "rolledBack",
                                        "failedStatementIndex", "error", "session", "commitStatus", "failedStep",
                                        "rowCountMismatch"])
    check("applied", (result.get("applied"), result.get("statementsRun"), result.get("ownedTransaction"),
                      result.get("commitStatus"), result.get("failedStep")), (True, 2, True, "committed", None))
    check("psql sees both", psql(server, "SELECT string_agg(id || ':' || coalesce(name, '-'), ',' ORDER BY id) "
                                         "FROM tedit.items WHERE id IN (3, 3001)"), "3:three,3001:-")

    missing = change_set(updates=[{"key": cells(id="4"), "set": cells(name="four")},
                                  {"key": cells(id="99999"), "set": cells(name="gone")}])
    result = ipc.call("apply_dsql_table_changes", missing).get("reply") or {}
    check("mismatch", (result.get("applied"), result.get("rowCountMismatch"), result.get("rolledBack"),
                       result.get("failedStep"), result.get("failedStatementIndex"), result.get("commitStatus"),
                       result.get("error"), result.get("statementsRun")),
          (False, {"expected": 1, "actual": 0}, True, "statement", 1, "rolledBack", None, 2))
    check("earlier change undone", psql(server, "SELECT name FROM tedit.items WHERE id = 4"), "n4")
    logs = [l["payload"] for l in ipc.seen if l.get("event") == "backend-log"
            and str((l["payload"].get("details") or {}).get("sql", "")).startswith("BEGIN;")]
    check("apply log entries", len(logs), 2)

    begun = ipc.call("run_dsql_script", {"tabId": TAB, "connectionId": CONNECTION_ID,
                                         "target": {"script": "BEGIN", "cursor": 0, "runAll": True, "rowLimit": None}})
    ipc.final((begun.get("reply") or {}).get("runId"))
    joined = change_set(updates=[{"key": cells(id="5"), "set": cells(name="five")}])
    preview = ipc.call("preview_dsql_table_changes", joined).get("reply") or {}
    check("preview joins open transaction", preview.get("joinsOpenTransaction"), True)
    result = ipc.call("apply_dsql_table_changes", joined).get("reply") or {}
    check("joined", (result.get("applied"), result.get("ownedTransaction"), result.get("commitStatus"),
                     (result.get("session") or {}).get("state")), (True, False, None, "inTransaction"))
    check("not committed yet", psql(server, "SELECT name FROM tedit.items WHERE id = 5"), "n5")
    ended = ipc.call("run_dsql_script", {"tabId": TAB, "connectionId": CONNECTION_ID,
                                         "target": {"script": "ROLLBACK", "cursor": 0, "runAll": True,
                                                    "rowLimit": None}})
    ipc.final((ended.get("reply") or {}).get("runId"))

    # The editor loaded row 6 as "n6", then psql changed it: the apply is
    # refused as a row changed since it was loaded and psql's value stays.
    # Row 7, unchanged since it was loaded, is applied.
    loaded = (ipc.call("fetch_dsql_table_page", page_request("items", 10)).get("reply") or {}).get("rows", [])
    check("loaded row 6", [r for r in loaded if r[0] == "6"][:1], [["6", "n6", "c6"]])
    psql(server, "UPDATE tedit.items SET name = 'psql6' WHERE id = 6")
    stale = change_set(updates=[{"key": cells(id="6"), "set": cells(name="six"), "loaded": cells(name="n6")}])
    result = ipc.call("apply_dsql_table_changes", stale).get("reply") or {}
    check("concurrent edit refused", (result.get("applied"), result.get("rowCountMismatch"), result.get("rolledBack")),
          (False, {"expected": 1, "actual": 0}, True))
    check("psql's value kept", psql(server, "SELECT name FROM tedit.items WHERE id = 6"), "psql6")
    fresh = change_set(updates=[{"key": cells(id="7"), "set": cells(name="seven"), "loaded": cells(name="n7")}])
    result = ipc.call("apply_dsql_table_changes", fresh).get("reply") or {}
    check("unchanged row applied", (result.get("applied"), result.get("commitStatus")), (True, "committed"))
    check("applied value", psql(server, "SELECT name FROM tedit.items WHERE id = 7"), "seven")

    # A delete carries the row as loaded: psql changed row 9 meanwhile, so
    # the delete is refused and the row stays; once the row is loaded again
    # the delete goes through. The older form, key cells alone, still reads.
    loaded = (ipc.call("fetch_dsql_table_page", page_request("items", 10)).get("reply") or {}).get("rows", [])
    check("loaded row 9", [r for r in loaded if r[0] == "9"][:1], [["9", "n9", "c9"]])
    psql(server, "UPDATE tedit.items SET name = 'psql important' WHERE id = 9")
    stale = change_set(deletes=[{"key": cells(id="9"), "loaded": cells(name="n9", code="c9")}])
    result = ipc.call("apply_dsql_table_changes", stale).get("reply") or {}
    check("delete over a change refused", (result.get("applied"), result.get("rowCountMismatch"),
                                           result.get("rolledBack"), result.get("failedStatementIndex")),
          (False, {"expected": 1, "actual": 0}, True, 0))
    check("changed row kept", psql(server, "SELECT name FROM tedit.items WHERE id = 9"), "psql important")
    reloaded = (ipc.call("fetch_dsql_table_page", page_request("items", 10)).get("reply") or {}).get("rows", [])
    row = [r for r in reloaded if r[0] == "9"][0]
    fresh = change_set(deletes=[{"key": cells(id="9"), "loaded": cells(name=row[1], code=row[2])}])
    result = ipc.call("apply_dsql_table_changes", fresh).get("reply") or {}
    check("delete after reload", (result.get("applied"), result.get("commitStatus")), (True, "committed"))
    check("row deleted", psql(server, "SELECT count(*) FROM tedit.items WHERE id = 9"), "0")
    bare = change_set(deletes=[cells(id="10")])
    result = ipc.call("apply_dsql_table_changes", bare).get("reply") or {}
    check("key-only delete", (result.get("applied"), psql(server, "SELECT count(*) FROM tedit.items WHERE id = 10")),
          (True, "0"))

    check("keyless apply", ipc.call("apply_dsql_table_changes", change_set("loose")).get("error"), NO_KEY)
    check("keyless preview", ipc.call("preview_dsql_table_changes", change_set("loose")).get("error"), NO_KEY)
    check("four-element array", (ipc.call("preview_dsql_table_changes", [TAB, CONNECTION_ID, "tedit", "items"]).get(
        "reply") or {}).get("statements"), [])
    check("three-element array", ipc.call("preview_dsql_table_changes", [TAB, CONNECTION_ID, "tedit"]).get("ok"),
          False)


ODD = ["pair", "spot", "pairs", "path", "snap", "doc", "pt", "x"]


def odd_rows(ipc):
    page = ipc.call("fetch_dsql_table_page", page_request("odd", 10)).get("reply") or {}
    names = [c["name"] for c in page.get("columns", [])]
    return [dict(zip(names, row)) for row in page.get("rows", [])]


def check_uncomparable(ipc, server):
    """Columns whose type the server cannot compare with `=` (composites
    with a json or point field, an array of them, jsonpath, pg_snapshot,
    json, point, xml): changes carrying their loaded values apply, and a
    change made meanwhile by psql is still refused."""
    rows = odd_rows(ipc)
    check("odd rows loaded", [r.get("id") for r in rows], ["1", "2", "3"])
    # Each column set to the value it was loaded with, and one changed.
    updates = [{"key": cells(id=r["id"]), "set": cells(**dict({c: r[c] for c in ODD}, x="<new/>")),
                "loaded": cells(**{c: r[c] for c in ODD})} for r in rows]
    result = ipc.call("apply_dsql_table_changes", change_set("odd", updates=updates))
    check("updates of every row applied", ((result.get("reply") or {}).get("applied"), result.get("error")),
          (True, None))
    check("updated", psql(server, "SELECT string_agg(x::text, ',' ORDER BY id) FROM tedit.odd"), "<new/>,<new/>,<new/>")

    # psql changes one odd column of each of rows 1 and 2 after the load: the
    # update over the first and the delete over the second are refused.
    rows = odd_rows(ipc)
    psql(server, "UPDATE tedit.odd SET pair = ROW(1, '{\"a\": [1, 3]}') WHERE id = 1;"
                 "UPDATE tedit.odd SET snap = '5:6:' WHERE id = 2")
    for name, changes in (
            ("update", change_set("odd", updates=[{"key": cells(id="1"), "set": cells(pt="(0,1)"),
                                                   "loaded": cells(pt=rows[0]["pt"], pair=rows[0]["pair"])}])),
            ("delete", change_set("odd", deletes=[{"key": cells(id=r["id"]), "loaded": cells(**{c: r[c] for c in ODD})}
                                                  for r in rows[1:]]))):
        result = ipc.call("apply_dsql_table_changes", changes).get("reply") or {}
        check(f"{name} over psql's change refused",
              (result.get("applied"), result.get("rowCountMismatch"), result.get("rolledBack"),
               result.get("failedStatementIndex")), (False, {"expected": 1, "actual": 0}, True, 0))
    check("psql's changes kept", psql(server, "SELECT string_agg(id || ' ' || pt || ' ' || snap, ',' ORDER BY id) "
                                              "FROM tedit.odd"), "1 (1.5,-2) 10:20:10,14,15,2 (0,0) 5:6:,3 (9,9) 1:9:3")

    rows = odd_rows(ipc)
    deletes = [{"key": cells(id=r["id"]), "loaded": cells(**{c: r[c] for c in ODD})} for r in rows]
    result = ipc.call("apply_dsql_table_changes", change_set("odd", deletes=deletes))
    check("deletes of every row applied", ((result.get("reply") or {}).get("applied"), result.get("error")),
          (True, None))
    check("odd rows deleted", psql(server, "SELECT count(*) FROM tedit.odd"), "0")


FMT = ["f8", "f4", "d", "ts", "tstz", "tm", "iv", "f8s", "ds", "span", "pt", "stamp", "note"]


def run_script(ipc, script):
    started = ipc.call("run_dsql_script", {"tabId": TAB, "connectionId": CONNECTION_ID,
                                           "target": {"script": script, "cursor": 0, "runAll": True,
                                                      "rowLimit": None}}).get("reply") or {}
    last = ipc.final(started.get("runId", ""))
    return [st.get("state") for st in last.get("statements", [])], last


def shown(ipc, sql):
    """The first value the tab's own session shows for a query."""
    _, last = run_script(ipc, sql)
    result = ((last.get("statements") or [{}])[-1].get("result")) or {}
    window = ipc.call("read_dsql_result_window", {"resultId": result.get("resultId", "-"), "offset": 0,
                                                  "limit": 1}).get("reply") or {}
    return ((window.get("rows") or [[None]])[0] or [None])[0]


def fmt_rows(ipc):
    page = ipc.call("fetch_dsql_table_page", page_request("fmt", 10)).get("reply") or {}
    names = [c["name"] for c in page.get("columns", [])]
    return {r[0]: dict(zip(names, r)) for r in page.get("rows", [])}


def loaded(row):
    return cells(**{c: row[c] for c in FMT})


def check_display_settings(ipc, server):
    """The tab's own display settings (extra_float_digits, DateStyle,
    IntervalStyle), changed in its SQL mode before the load and again before
    the apply: unchanged rows still apply, rows psql changed meanwhile are
    refused, and the tab keeps the settings its user made."""
    states, _ = run_script(ipc, "SET extra_float_digits = 0; SET DateStyle = 'SQL, DMY'; "
                                "SET IntervalStyle = 'sql_standard'")
    check("display settings set", states, ["succeeded"] * 3)
    rows = fmt_rows(ipc)
    check("rows read in full", (rows["1"]["f8"], rows["1"]["d"], rows["1"]["iv"]),
          ("0.30000000000000004", "2024-04-03", "-1 days +02:03:04.5"))
    # psql moves row 4's date and row 5's float by less than the tab's own
    # settings would show; row 6 gets a date its old text reads as.
    psql(server, "UPDATE tedit.fmt SET d = '2024-03-04' WHERE id = 4;"
                 "UPDATE tedit.fmt SET f8 = f8 + 2.220446049250313e-16 WHERE id = 5;"
                 "UPDATE tedit.fmt SET ds[1] = '2024-03-04' WHERE id = 6")
    states, _ = run_script(ipc, "SET DateStyle = 'SQL, MDY'; SET extra_float_digits = 3; "
                                "SET IntervalStyle = 'iso_8601'")
    check("display settings switched", states, ["succeeded"] * 3)

    unchanged = change_set("fmt", updates=[{"key": cells(id=k), "set": cells(note="kept " + k),
                                            "loaded": loaded(rows[k])} for k in ("1", "2")],
                           deletes=[{"key": cells(id="3"), "loaded": loaded(rows["3"])}])
    result = ipc.call("apply_dsql_table_changes", unchanged)
    check("unchanged rows applied", ((result.get("reply") or {}).get("applied"), result.get("error"),
                                     (result.get("reply") or {}).get("rowCountMismatch")), (True, None, None))
    check("applied", psql(server, "SELECT string_agg(id || ' ' || note, ',' ORDER BY id) FROM tedit.fmt"),
          "1 kept 1,2 kept 2,4 n4,5 n5,6 n6")
    for name, changes in (
            # As a table of a date and a text would send it.
            ("update over psql's date", change_set("fmt", updates=[{"key": cells(id="4"), "set": cells(note="x"),
                                                                     "loaded": cells(d=rows["4"]["d"],
                                                                                     note=rows["4"]["note"])}])),
            ("delete over psql's float", change_set("fmt", deletes=[{"key": cells(id="5"),
                                                                     "loaded": loaded(rows["5"])}])),
            ("update over psql's array", change_set("fmt", updates=[{"key": cells(id="6"), "set": cells(note="x"),
                                                                      "loaded": loaded(rows["6"])}]))):
        result = ipc.call("apply_dsql_table_changes", changes).get("reply") or {}
        check(f"{name} refused", (result.get("applied"), result.get("rowCountMismatch"), result.get("rolledBack")),
              (False, {"expected": 1, "actual": 0}, True))
    check("psql's changes kept", psql(server, "SELECT string_agg(id || ' ' || d || ' ' || f8 || ' ' || note, ',' "
                                              "ORDER BY id) FROM tedit.fmt WHERE id >= 4"),
          "4 2024-03-04 0.9 n4,5 2024-04-03 1.1000000000000003 n5,6 2024-04-03 1.3 n6")
    check("the tab keeps its DateStyle", shown(ipc, "SHOW DateStyle"), "SQL, MDY")
    check("the tab keeps its float digits", shown(ipc, "SHOW extra_float_digits"), "3")

    # Inside the tab's open transaction, with a setting made there: the page
    # and the apply run in it, and leave the transaction's settings as they were.
    states, _ = run_script(ipc, "BEGIN; SET LOCAL extra_float_digits = 0; SET LOCAL DateStyle = 'German'")
    check("transaction begun", states, ["succeeded"] * 3)
    rows = fmt_rows(ipc)
    check("rows read in full in the transaction", (rows["4"]["f8"], rows["4"]["d"]), ("0.9", "2024-03-04"))
    joined = change_set("fmt", updates=[{"key": cells(id="4"), "set": cells(note="joined"),
                                         "loaded": loaded(rows["4"])}])
    result = ipc.call("apply_dsql_table_changes", joined).get("reply") or {}
    check("applied in the transaction", (result.get("applied"), result.get("ownedTransaction"),
                                         (result.get("session") or {}).get("state")), (True, False, "inTransaction"))
    check("the transaction keeps its settings", (shown(ipc, "SHOW DateStyle"), shown(ipc, "SHOW extra_float_digits")),
          ("German, DMY", "0"))
    states, _ = run_script(ipc, "COMMIT")
    check("committed", (states, psql(server, "SELECT note FROM tedit.fmt WHERE id = 4")), (["succeeded"], "joined"))
    check("the session's settings after it", (shown(ipc, "SHOW DateStyle"), shown(ipc, "SHOW extra_float_digits")),
          ("SQL, MDY", "3"))
    run_script(ipc, "RESET DateStyle; RESET extra_float_digits; RESET IntervalStyle")


def main():
    server = read_env(os.environ["CORVABEL_PG_TEST_DIR"])
    work = tempfile.mkdtemp(prefix="dsql-table-")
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
        for ident, role in ((CONNECTION_ID, ROLE),):
            db.execute("INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
                       "VALUES (?, 'dev', ?, ?, 'neutral', '2026-01-01T00:00:00+00:00')", (ident, ARN, role))
        db.commit()
        db.close()
        psql(server, SETUP)

        ipc = Ipc(env)
        try:
            check_pages(ipc, server)
            check_cancel(ipc, server)
            check_changes(ipc, server)
            check_uncomparable(ipc, server)
            check_display_settings(ipc, server)
            check_cancel_apply(ipc, server)
        finally:
            ipc.close()
    finally:
        psql(server, TEARDOWN)
        shutil.rmtree(work, ignore_errors=True)
    return report("dsql-table: all checks passed")


if __name__ == "__main__":
    sys.exit(main())
