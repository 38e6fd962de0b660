#!/usr/bin/env python3
"""save_dsql_connection (with its state refresh) through corvabel-ipc against
a Python sqlite3 script doing the same transaction and re-reading the
clusters and connections, with 10 and with 2,000 stored connections; one run,
times per save and their ratio.

usage: connections_bench.py CORVABEL_IPC"""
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
import uuid

IPC = sys.argv[1]
ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc"
SAVES = 50


def seed(db_path, count):
    db = sqlite3.connect(db_path)
    db.execute("DELETE FROM dsql_connection")
    db.executemany("INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
                   "VALUES (?, 'dev', ?, ?, 'neutral', '2026-01-01T00:00:00+00:00')",
                   [(str(uuid.uuid4()), ARN, f"role{i}") for i in range(count)])
    db.commit()
    db.close()


def ipc_saves(env, count):
    proc = subprocess.Popen([IPC], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, env=env)
    lines = queue.Queue()

    def read():
        # Events are not parsed: the driver's own JSON parsing of each state
        # payload is not what is measured.
        for line in proc.stdout:
            if '"event"' not in line[:16]:
                lines.put(json.loads(line))

    threading.Thread(target=read, daemon=True).start()
    started = time.perf_counter()
    for i in range(SAVES):
        request = {"profileName": "dev", "clusterArn": ARN, "role": f"bench{count}-{i}",
                   "network": {"clusterArn": ARN, "route": "public"}}
        proc.stdin.write(json.dumps({"cmd": "save_dsql_connection", "args": {"request": request}, "id": i}) + "\n")
        proc.stdin.flush()
        while True:
            line = lines.get(timeout=120)
            if line.get("id") == i:
                if not line.get("ok"):
                    raise SystemExit(f"save failed: {line}")
                break
    elapsed = time.perf_counter() - started
    proc.stdin.close()
    proc.wait(timeout=120)
    return elapsed / SAVES


def script_saves(db_path, count):
    db = sqlite3.connect(db_path, isolation_level=None)
    started = time.perf_counter()
    for i in range(SAVES):
        db.execute("BEGIN IMMEDIATE")
        role = f"script{count}-{i}"
        found = db.execute("SELECT id FROM dsql_connection WHERE profile_name = ? AND cluster_arn = ? AND role = ?",
                           ("dev", ARN, role)).fetchone()
        if not found:
            db.execute("INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
                       "VALUES (?, 'dev', ?, ?, 'neutral', '2026-01-01T00:00:00+00:00')",
                       (str(uuid.uuid4()), ARN, role))
        db.execute("SELECT * FROM dsql_cluster_network WHERE cluster_arn = ?", (ARN,)).fetchall()
        db.execute("INSERT INTO dsql_cluster_network (cluster_arn, route, token_host, tls_level, trust_mode) "
                   "VALUES (?, 'public', 'serviceHost', 'verifyFull', 'system') ON CONFLICT(cluster_arn) DO UPDATE "
                   "SET route = excluded.route", (ARN,))
        db.execute("COMMIT")
        db.execute("SELECT * FROM dsql_cluster ORDER BY region, identifier, profile").fetchall()
        db.execute("SELECT * FROM dsql_connection ORDER BY profile_name, cluster_arn, role").fetchall()
    elapsed = time.perf_counter() - started
    db.close()
    return elapsed / SAVES


def main():
    work = tempfile.mkdtemp(prefix="dsql-connections-bench-")
    try:
        data = os.path.join(work, "data")
        os.makedirs(data)
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(HOME=work, QOVA_APP_DATA_DIR=data, AWS_CONFIG_FILE=os.path.join(work, "config"),
                   AWS_SHARED_CREDENTIALS_FILE=os.path.join(work, "credentials"))
        subprocess.run([IPC, "invoke", "get_app_state"], env=env, capture_output=True, timeout=120)
        db_path = os.path.join(data, "corvabel.db")
        for count in (10, 2000):
            seed(db_path, count)
            ours = ipc_saves(env, count)
            seed(db_path, count)
            theirs = script_saves(db_path, count)
            print(f"{count} connections: corvabel-ipc {ours * 1000:.2f} ms/save, sqlite3 script "
                  f"{theirs * 1000:.2f} ms/save, ratio {ours / theirs:.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
