#!/usr/bin/env python3
"""A fresh load_dsql_catalog of 10,000 tables through corvabel-ipc (over the
metadata pool, TLS verify-full against the test CA) beside psql running the
same three catalogue queries over TLS, and the stored load, on one throw-away
PostgreSQL 15. Each side runs REPEATS times; the medians are reported with
their ratios (goals: fresh at most 1.5x psql, stored at least 10x faster than
fresh).

usage: dsql_catalog_bench.py CORVABEL_IPC PG_TEST_SERVER"""
import hashlib
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

IPC, PG_SERVER = sys.argv[1], sys.argv[2]
ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc"
ROLE = "corvabel_trust"
CONNECTION_ID = "c0ffee00-0000-4000-8000-0000000000b1"
TABLES = 10_000
REPEATS = 5

SCHEMAS = """SELECT n.nspname AS schema_name
FROM pg_catalog.pg_namespace n
WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'sys')
  AND n.nspname NOT LIKE 'pg\\_toast%'
  AND n.nspname NOT LIKE 'pg\\_temp\\_%'
ORDER BY n.nspname;"""
TABLES_SQL = """SELECT n.nspname AS schema_name,
       c.relname AS table_name,
       c.relkind AS relkind,
       c.reltuples AS reltuples
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind IN ('r', 'v', 'm', 'p', 'f')
  AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'sys')
  AND n.nspname NOT LIKE 'pg\\_toast%'
  AND n.nspname NOT LIKE 'pg\\_temp\\_%'
ORDER BY n.nspname, c.relname;"""
DOMAINS = """SELECT t.oid AS type_oid,
       n.nspname AS schema_name,
       t.typname AS type_name,
       t.typbasetype AS base_type_oid,
       t.typtypmod AS base_type_modifier
FROM pg_catalog.pg_type t
JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
WHERE t.typtype = 'd'
ORDER BY t.oid;"""


def read_env(folder):
    values = {}
    with open(os.path.join(folder, "connection.env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


class Ipc:
    def __init__(self, env):
        self.proc = subprocess.Popen([IPC], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env=env)
        self.next_id = 0
        self.parse_seconds = 0.0  # spent in this script reading the answers' JSON

    def call(self, cmd, request):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": {"request": request}, "id": self.next_id}) + "\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            started = time.perf_counter()
            reply = json.loads(line)
            self.parse_seconds += time.perf_counter() - started
            if reply.get("id") == self.next_id:
                return reply
        raise RuntimeError("corvabel-ipc ended")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def timed(action):
    started = time.perf_counter()
    result = action()
    return time.perf_counter() - started, result


def main():
    work = tempfile.mkdtemp(prefix="dsql-catalog-bench-")
    state = os.path.join(work, "pg")
    os.makedirs(state)
    subprocess.run([PG_SERVER, "start", state], check=True, capture_output=True)
    try:
        server = read_env(state)
        admin = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server["PG_SOCKET_DIR"], "-p", server["PGPORT"],
                 "-U", "postgres", "-d", "postgres"]
        setup = "CREATE SCHEMA bench;\n" + "".join(
            f"CREATE TABLE bench.t{i:05d} (id bigint PRIMARY KEY, v text);\n" for i in range(TABLES))
        subprocess.run(admin, input=setup, text=True, check=True, capture_output=True)
        subprocess.run(admin + ["-c", "ANALYZE"], check=True, capture_output=True)

        data, aws = os.path.join(work, "data"), os.path.join(work, "aws")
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
        subprocess.run([IPC, "invoke", "get_app_state"], env=env, capture_output=True, timeout=60)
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
        db.close()

        # psql over TLS with a new connection each time, as the first load of a pool opens one.
        conninfo = (f"host=localhost hostaddr=127.0.0.1 port={server['PGPORT']} user={ROLE} dbname=postgres "
                    f"sslmode=verify-full sslrootcert={server['PG_CA_FILE']}")
        psql = ["psql", "-X", "-q", "-A", "-t", "-o", os.devnull, conninfo]
        queries = SCHEMAS + "\n" + TABLES_SQL + "\n" + DOMAINS
        psql_times = [timed(lambda: subprocess.run(psql, input=queries, text=True, check=True))[0]
                      for _ in range(REPEATS)]

        ipc = Ipc(env)
        try:
            fresh_times, stored_times = [], []
            for _ in range(REPEATS):
                seconds, reply = timed(lambda: ipc.call("load_dsql_catalog",
                                                        {"connectionId": CONNECTION_ID, "refresh": True}))
                if not reply.get("ok") or len(reply["reply"]["tables"]) < TABLES:
                    raise RuntimeError(f"fresh load failed: {str(reply)[:300]}")
                fresh_times.append(seconds)
            ipc.parse_seconds = 0.0
            for _ in range(REPEATS):
                seconds, reply = timed(lambda: ipc.call("load_dsql_catalog", {"connectionId": CONNECTION_ID}))
                if not reply.get("ok") or len(reply["reply"]["tables"]) < TABLES:
                    raise RuntimeError("stored load failed")
                stored_times.append(seconds)
            parse = ipc.parse_seconds / REPEATS
        finally:
            ipc.close()
        p, f, s = (statistics.median(t) for t in (psql_times, fresh_times, stored_times))
        print(f"tables: {TABLES}, runs per side: {REPEATS} (medians)")
        print(f"psql, three queries (new TLS connection each): {p * 1000:.1f} ms")
        print(f"load_dsql_catalog fresh (pooled connection after the first): {f * 1000:.1f} ms "
              f"({f / p:.2f}x psql; goal <= 1.5x)")
        print(f"load_dsql_catalog stored: {s * 1000:.1f} ms (fresh / stored = {f / s:.1f}x; goal >= 10x)")
        print(f"  of which reading the answer's JSON in this script: {parse * 1000:.1f} ms per load")
    finally:
        subprocess.run([PG_SERVER, "stop", state], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
