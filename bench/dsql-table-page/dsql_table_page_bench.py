#!/usr/bin/env python3
"""fetch_dsql_table_page through corvabel-ipc of page 1 and of page 2,000
(500 rows a page, keyset) of a 1,000,000-row table, beside psql running the
same "displaySql" over one TLS session (its own \\timing, which stops once
libpq holds the rows: the corvabel-ipc figure likewise leaves out this
script's reading of the answer's JSON, shown beside it), on one throw-away
PostgreSQL 15. Each side runs REPEATS times; the medians are reported with
their ratios (goals: page 2,000 within 1.2x page 1, each at most 2x psql).

usage: dsql_table_page_bench.py CORVABEL_IPC PG_TEST_SERVER"""
import hashlib
import json
import os
import re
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
CONNECTION_ID = "c0ffee00-0000-4000-8000-0000000000b2"
ROWS = 1_000_000
PAGE = 500
TARGET_PAGE = 2_000
REPEATS = 7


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


def psql_ms(psql, sql):
    """psql's own timings of `sql` run REPEATS times in one session."""
    script = "\\timing on\n" + (sql + ";\n") * REPEATS
    out = subprocess.run(psql, input=script, text=True, check=True, capture_output=True).stdout
    times = [float(m) for m in re.findall(r"^Time: ([0-9.]+) ms", out, re.M)]
    if len(times) != REPEATS:
        raise RuntimeError(f"psql timings: {out[-300:]}")
    return statistics.median(times)


def main():
    work = tempfile.mkdtemp(prefix="dsql-table-page-bench-")
    state = os.path.join(work, "pg")
    os.makedirs(state)
    subprocess.run([PG_SERVER, "start", state], check=True, capture_output=True)
    try:
        server = read_env(state)
        admin = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server["PG_SOCKET_DIR"], "-p", server["PGPORT"],
                 "-U", "postgres", "-d", "postgres"]
        setup = (f"CREATE SCHEMA bench; CREATE TABLE bench.items (id bigint PRIMARY KEY, name text, amount numeric);"
                 f"INSERT INTO bench.items SELECT g, md5(g::text), g / 7.0 FROM generate_series(1, {ROWS}) g;"
                 f"GRANT USAGE ON SCHEMA bench TO {ROLE}; GRANT SELECT ON bench.items TO {ROLE}; ANALYZE bench.items;")
        subprocess.run(admin, input=setup, text=True, check=True, stdout=subprocess.DEVNULL)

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

        base = {"tabId": "bench", "connectionId": CONNECTION_ID, "schema": "bench", "table": "items",
                "pageSize": PAGE}
        # Page 2,000 continues after the last row of page 1,999.
        far_cursor = {"values": [str((TARGET_PAGE - 1) * PAGE)], "offset": None}
        ipc = Ipc(env)
        try:
            sides = {}
            for name, cursor in (("page 1", None), (f"page {TARGET_PAGE}", far_cursor)):
                request = dict(base, cursor=cursor)
                ipc.call("fetch_dsql_table_page", request)  # warm: session, description
                times, nets, reply = [], [], {}
                for _ in range(REPEATS):
                    parsed_before = ipc.parse_seconds
                    seconds, reply = timed(lambda: ipc.call("fetch_dsql_table_page", request))
                    if not reply.get("ok") or len(reply["reply"]["rows"]) != PAGE:
                        raise RuntimeError(f"{name} failed: {str(reply)[:300]}")
                    times.append(seconds)
                    # psql's \timing ends once libpq holds the rows, before it
                    # prints them: the like-for-like figure leaves out this
                    # script's own reading of the answer's JSON.
                    nets.append(seconds - (ipc.parse_seconds - parsed_before))
                sides[name] = (statistics.median(nets) * 1000, reply["reply"]["displaySql"],
                               statistics.median(times) * 1000)
            status = {"tabId": "bench"}
            trivial = statistics.median(timed(lambda: ipc.call("get_dsql_session_status", status))[0]
                                        for _ in range(REPEATS)) * 1000
        finally:
            ipc.close()

        conninfo = (f"host=localhost hostaddr=127.0.0.1 port={server['PGPORT']} user={ROLE} dbname=postgres "
                    f"sslmode=verify-full sslrootcert={server['PG_CA_FILE']}")
        psql = ["psql", "-X", "-q", "-A", "-t", "-o", os.devnull, conninfo]
        print(f"rows: {ROWS}, page size: {PAGE}, runs per side: {REPEATS} (medians)")
        first = sides["page 1"][0]
        for name, (ms, sql, raw) in sides.items():
            p = psql_ms(psql, sql)
            print(f"{name}: fetch_dsql_table_page {ms:.2f} ms (with the script's JSON reading {raw:.2f} ms), "
                  f"psql {p:.2f} ms ({ms / p:.2f}x psql; goal <= 2x)")
        print(f"corvabel-ipc round trip of get_dsql_session_status: {trivial:.1f} ms")
        far = sides[f"page {TARGET_PAGE}"][0]
        print(f"page {TARGET_PAGE} / page 1 = {far / first:.2f}x (goal <= 1.2x)")
    finally:
        subprocess.run([PG_SERVER, "stop", state], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
