#!/usr/bin/env python3
"""Checks the schema browser commands of corvabel-ipc against the tests'
PostgreSQL 15 server (TLS, the trust role) standing in for a cluster: the
catalogue (fresh on first use, then the stored copy; stale when the cluster
cannot be reached), a table's full description and its stored copy, and job
statuses over a stand-in sys.jobs.

usage: dsql_catalog_check.py CORVABEL_IPC PROBE_CHECKS_DIR"""
import hashlib
import json
import os
import queue
import shutil
import socket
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
CONNECTION_ID = "c0ffee00-0000-4000-8000-000000000075"
WAIT = 60

SETUP = f"""
DROP SCHEMA IF EXISTS app, empty1, sys, "pgXtoast" CASCADE;
CREATE SCHEMA app; CREATE SCHEMA empty1; CREATE SCHEMA sys; CREATE SCHEMA "pgXtoast";
CREATE DOMAIN app.email AS text CHECK (VALUE LIKE '%@%');
CREATE TABLE app.customers (id bigint PRIMARY KEY);
CREATE TABLE app.orders (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  customer_id bigint NOT NULL REFERENCES app.customers (id) ON DELETE CASCADE,
  amount numeric(10,2) DEFAULT 0 CHECK (amount >= 0),
  amount_cents bigint GENERATED ALWAYS AS ((amount * 100)::bigint) STORED,
  contact app.email,
  code text NOT NULL);
CREATE UNIQUE INDEX orders_code_key ON app.orders (code);
COMMENT ON TABLE app.orders IS 'Customer orders';
COMMENT ON COLUMN app.orders.code IS 'External code';
CREATE VIEW app.order_view AS SELECT id FROM app.orders;
CREATE MATERIALIZED VIEW app.order_totals AS SELECT count(*) AS n FROM app.orders;
CREATE TABLE app.events (at date NOT NULL) PARTITION BY RANGE (at);
CREATE TABLE "pgXtoast".t (v int);
CREATE TABLE sys.jobs (job_id text, status text, details text, object_name text, object_id text);
INSERT INTO sys.jobs VALUES ('j-proc', 'Processing ', NULL, NULL, NULL), ('j-cancel', 'cancelled', NULL, NULL, NULL),
  ('j-fail', 'failed', 'duplicate key value', 'app.orders_code_key', NULL);
GRANT USAGE ON SCHEMA app, sys TO {ROLE};
GRANT SELECT ON sys.jobs TO {ROLE};
"""
TEARDOWN = 'DROP SCHEMA IF EXISTS app, empty1, sys, "pgXtoast" CASCADE;'
SCHEMA_QUERY = ("SELECT n.nspname FROM pg_catalog.pg_namespace n "
                "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'sys') "
                "AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp\\_%' ORDER BY n.nspname")


def psql(server, sql):
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", server["PG_SOCKET_DIR"], "-p",
                          server["PGPORT"], "-U", "postgres", "-d", "postgres"], input=sql, text=True, check=True,
                         capture_output=True)
    return out.stdout.strip()


def utf16(text):
    return len(text.encode("utf-16-le")) // 2



def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect_records(ipc):
    return [line["payload"]["record"] for line in ipc.seen if line.get("event") == "aws-call-started"
            and line["payload"]["record"].get("operation") == "Connect"]


def check_catalog(ipc, server):
    # Other checks create and drop their own schemas on the same server while
    # this one runs: one that came or went during the load may be either way.
    before = psql(server, SCHEMA_QUERY).split("\n")
    first = ipc.call("load_dsql_catalog", {"connectionId": CONNECTION_ID})
    after = psql(server, SCHEMA_QUERY).split("\n")
    check("first load", first.get("ok"), True)
    catalog = first.get("reply") or {}
    check("catalog keys", list(catalog), ["connectionId", "schemas", "tables", "loadedAt", "isStale"])
    check("fresh", (catalog.get("connectionId"), catalog.get("isStale")), (CONNECTION_ID, False))
    check("loadedAt", str(catalog.get("loadedAt")).endswith("+00:00"), True)
    names = [s["name"] for s in catalog.get("schemas", [])]
    stable = [n for n in after if n in before]
    check("schemas as the server filters them",
          ([n for n in names if n in stable], sorted(set(names) - set(before) - set(after))), (stable, []))
    check("our schemas", [n for n in names if n in ("app", "empty1", "sys", "pgXtoast")], ["app", "empty1", "pgXtoast"])
    ours = [t for t in catalog.get("tables", []) if t["schema"] in ("app", "empty1", "pgXtoast", "sys")]
    check("tables", ours, [
        {"schema": "app", "name": "customers", "kind": "table", "estimatedRows": None, "comment": None},
        {"schema": "app", "name": "events", "kind": "partitionedTable", "estimatedRows": None, "comment": None},
        {"schema": "app", "name": "order_totals", "kind": "materializedView",
         "estimatedRows": (ours[2] if len(ours) > 2 else {}).get("estimatedRows"), "comment": None},
        {"schema": "app", "name": "order_view", "kind": "view", "estimatedRows": None, "comment": None},
        {"schema": "app", "name": "orders", "kind": "table", "estimatedRows": None, "comment": None},
        {"schema": "pgXtoast", "name": "t", "kind": "table", "estimatedRows": None, "comment": None},
    ])
    tables = [(t["schema"], t["name"]) for t in catalog.get("tables", [])]
    check("tables ordered", tables, sorted(tables, key=lambda t: (names.index(t[0]), t[1])) if all(
        t[0] in names for t in tables) else tables)
    records = connect_records(ipc)
    check("one metadata connect", [(r.get("service"), r.get("flowId")) for r in records], [("dsql", "dsql-metadata")])

    again = ipc.call("load_dsql_catalog", {"connectionId": CONNECTION_ID, "refresh": False})
    check("stored answer", again.get("reply"), catalog)
    check("no new connect", len(connect_records(ipc)), 1)

    typed = ipc.call("load_dsql_catalog", {"connectionId": CONNECTION_ID, "refresh": None})
    check("refresh null", typed.get("ok"), False)
    short = ipc.call("load_dsql_catalog", [CONNECTION_ID])
    check("one-element array", (short.get("reply") or {}).get("loadedAt"), catalog.get("loadedAt"))
    check("unknown connection", ipc.call("load_dsql_catalog", {"connectionId": "nope"}).get("error"),
          "The connection was not found. It may have been deleted.")
    return catalog


def check_description(ipc):
    request = {"connectionId": CONNECTION_ID, "schema": "app", "table": "orders"}
    check("nothing stored yet", ipc.call("get_stored_dsql_table_description", request).get("reply", "x"), None)
    answer = ipc.call("describe_dsql_table", request)
    check("describe", (answer.get("ok"), answer.get("error")), (True, None))
    d = answer.get("reply") or {}
    check("description keys", list(d), ["schema", "name", "kind", "columns", "primaryKey", "indexes", "foreignKeys",
                                        "estimatedRows", "comment", "ddl", "editability"])
    columns = {c["name"]: c for c in d.get("columns", [])}
    check("column order", list(columns), ["id", "customer_id", "amount", "amount_cents", "contact", "code"])
    check("column keys", list(d["columns"][0]) if d.get("columns") else [],
          ["name", "typeName", "baseType", "nullable", "default", "identity", "generated", "comment"])
    check("identity", columns.get("id"), {"name": "id", "typeName": "bigint", "baseType": None, "nullable": False,
                                          "default": None, "identity": "ALWAYS", "generated": None, "comment": None})
    check("default", (columns["amount"]["typeName"], columns["amount"]["default"]), ("numeric(10,2)", "0"))
    gen = columns.get("amount_cents", {})
    check("generated", (gen.get("default"), bool(gen.get("generated")), gen.get("identity")), (None, True, None))
    check("domain", (columns["contact"]["typeName"], columns["contact"]["baseType"]), ("app.email", "text"))
    check("column comment", (columns["code"]["nullable"], columns["code"]["comment"]), (False, "External code"))
    check("primary key", d.get("primaryKey"), ["id"])
    check("indexes", [(i["name"], i["isUnique"], i["isPrimary"], i["state"]) for i in d.get("indexes", [])],
          [("orders_code_key", True, False, "valid"), ("orders_pkey", True, True, "valid")])
    check("foreign keys", d.get("foreignKeys"), [{
        "name": "orders_customer_id_fkey", "columns": ["customer_id"], "referencedSchema": "app",
        "referencedTable": "customers", "referencedColumns": ["id"], "onDelete": "CASCADE", "onUpdate": "NO ACTION"}])
    check("fk key order", list(d["foreignKeys"][0]) if d.get("foreignKeys") else [],
          ["name", "columns", "referencedSchema", "referencedTable", "referencedColumns", "onDelete", "onUpdate"])
    check("estimate and comment", (d.get("estimatedRows"), d.get("comment")), (None, "Customer orders"))
    ddl = d.get("ddl", "")
    check("ddl", (ddl.startswith("CREATE TABLE app.orders"), "CREATE UNIQUE INDEX ASYNC" in ddl,
                  "COMMENT ON TABLE app.orders" in ddl), (True, True, True))
    check("editability", d.get("editability"), {"editable": True, "reason": None, "keyColumns": ["id"]})

    stored = ipc.call("get_stored_dsql_table_description", request).get("reply") or {}
    check("stored", (list(stored), stored.get("description")), (["description", "loadedAt"], d))
    check("stored loadedAt", str(stored.get("loadedAt")).endswith("+00:00"), True)
    check("case differs", ipc.call("describe_dsql_table", dict(request, table="Orders")).get("error"),
          "The table app.Orders was not found.")
    # Names the user typed come back cut, however long they are.
    check("long name cut", ipc.call("describe_dsql_table", dict(request, table="t" * 100_000)).get("error"),
          "The table app." + "t" * 200 + "\u2026 was not found.")
    check("array form", (ipc.call("describe_dsql_table", [CONNECTION_ID, "app", "orders"]).get("reply") or {}).get(
        "name"), "orders")
    check("unknown connection stored", ipc.call("get_stored_dsql_table_description",
                                                dict(request, connectionId="nope")).get("reply", "x"), None)
    check("unknown connection describe", ipc.call("describe_dsql_table", dict(request, connectionId="nope")).get(
        "error"), "The connection was not found. It may have been deleted.")


def check_jobs(ipc):
    def status(job):
        answer = ipc.call("get_dsql_job_status", {"connectionId": CONNECTION_ID, "jobId": job})
        reply = answer.get("reply") or {}
        return (reply.get("state"), reply.get("objectName"), reply.get("details"), reply.get("indexValid"))

    check("processing", status("j-proc"), ("processing", None, None, None))
    check("cancelled", status("j-cancel"), ("processing", None, "DSQL reports the job as cancelled.", None))
    check("failed", status("j-fail"), ("failed", "app.orders_code_key", "duplicate key value", None))
    check("case differs", status("J-PROC"), ("unknown", None, None, None))
    answer = ipc.call("get_dsql_job_status", {"connectionId": CONNECTION_ID, "jobId": "j-gone"})
    reply = answer.get("reply") or {}
    check("job keys", list(reply), ["jobId", "state", "objectName", "details", "indexValid", "updatedAt"])
    check("unlisted", (reply.get("jobId"), reply.get("state"), reply.get("objectName"), reply.get("indexValid")),
          ("j-gone", "unknown", None, None))
    check("missing job id", ipc.call("get_dsql_job_status", {"connectionId": CONNECTION_ID}).get("ok"), False)


def main():
    server = read_env(os.environ["CORVABEL_PG_TEST_DIR"])
    work = tempfile.mkdtemp(prefix="dsql-catalog-")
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
        for ident, role in ((CONNECTION_ID, ROLE), (CONNECTION_ID[:-2] + "76", "corvabel_unused")):
            db.execute("INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
                       "VALUES (?, 'dev', ?, ?, 'neutral', '2026-01-01T00:00:00+00:00')", (ident, ARN, role))
        db.commit()
        db.close()
        psql(server, SETUP)

        ipc = Ipc(env)
        try:
            catalog = check_catalog(ipc, server)
            check_description(ipc)
            check_jobs(ipc)
        finally:
            ipc.close()

        # The cluster cannot be reached: nothing listens on the dial address.
        env["CORVABEL_TEST_ENDPOINTS"] = json.dumps({"dsql-connect": f"https://127.0.0.1:{free_port()}"})
        ipc = Ipc(env)
        try:
            stale = ipc.call("load_dsql_catalog", {"connectionId": CONNECTION_ID, "refresh": True}).get("reply") or {}
            check("stale copy", (stale.get("isStale"), stale.get("loadedAt"), stale.get("schemas")),
                  (True, catalog.get("loadedAt"), catalog.get("schemas")))
            kept = ipc.call("load_dsql_catalog", {"connectionId": CONNECTION_ID}).get("reply") or {}
            check("stored copy not stale", kept.get("isStale"), False)
            failed = ipc.call("load_dsql_catalog", {"connectionId": CONNECTION_ID[:-2] + "76", "refresh": True})
            check("nothing stored", (failed.get("ok"), bool(failed.get("error"))), (False, True))
        finally:
            ipc.close()
    finally:
        psql(server, TEARDOWN)
        shutil.rmtree(work, ignore_errors=True)
    return report("dsql-catalog: all checks passed")


if __name__ == "__main__":
    sys.exit(main())
