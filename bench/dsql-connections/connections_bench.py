#!/usr/bin/env python3
"""save_dsql_connection (with its state refresh) through corvabel-ipc against
a Python sqlite3 script doing the same rows, with 10 and with 2,000 stored
connections, in interleaved pairs on one store file.

A pair is SAVES new connections saved through corvabel-ipc and SAVES saved by
the script, the side going first alternating from pair to pair; the
connections a pair added are deleted again (untimed) before the next, so every
save meets the stored count. The script's save is what the store does for a
new connection: in one immediate transaction it looks up the profile, cluster
and role, inserts the row and reads it back, reads the cluster's network
settings and writes them (every column); after the commit it reads every
cluster and every connection in the order the state holds them. It runs on
the store's own terms: the write-ahead log the store left in the file,
synchronous FULL (each commit synchronised), foreign keys and secure delete
on. corvabel-ipc's time is from the request line written to its reply read,
the "app_state_updated" event it writes before the reply included (read, not
parsed). Prints, per stored count, each side's time per save and the per-pair
ratio ours / script as min / median / max.

usage: connections_bench.py CORVABEL_IPC"""
import datetime
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

IPC = sys.argv[1]
ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc"
SIZES = (10, 2000)
PAIRS = 21
SAVES = 10
ADDED = "added-"  # role prefix of the connections a pair saves

CONNECTION_COLUMNS = "id, profile_name, cluster_arn, role, title_colour, created_at, last_used_at"
CLUSTER_COLUMNS = ("id, arn, identifier, profile, account_id, region, status, endpoint, witness_region, "
                   "peer_cluster_arns_json, encryption_type, encryption_status, kms_key_arn, deletion_protection, "
                   "created_at, tags_json, source, described, discovered_at, last_seen_discovery_id, is_stale")
NETWORK_COLUMNS = ("cluster_arn, route, endpoint_service_name, cluster_vpc_endpoint, vpc_endpoint_host, token_host, "
                   "tls_level, trust_mode, custom_ca_sha256")


def seed(db, count):
    db.execute("DELETE FROM dsql_connection")
    db.execute("DELETE FROM dsql_cluster_network")
    db.executemany("INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
                   "VALUES (?, 'dev', ?, ?, 'neutral', '2026-01-01T00:00:00+00:00')",
                   [(str(uuid.uuid4()), ARN, f"role{i}") for i in range(count)])


def drop_added(db):
    db.execute("DELETE FROM dsql_connection WHERE role LIKE ?", (ADDED + "%",))


class Ipc:
    def __init__(self, env):
        self.proc = subprocess.Popen([IPC], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env)
        self.next_id = 0

    def save(self, role):
        self.next_id += 1
        request = {"profileName": "dev", "clusterArn": ARN, "role": role,
                   "network": {"clusterArn": ARN, "route": "public"}}
        self.proc.stdin.write(json.dumps({"cmd": "save_dsql_connection", "args": {"request": request},
                                          "id": self.next_id}).encode() + b"\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            # The state event is read whole but not parsed: the driver's own
            # parsing of each state is not what is measured.
            if line.startswith(b'{"event"'):
                continue
            reply = json.loads(line)
            if reply.get("id") != self.next_id:
                continue
            if not reply.get("ok") or reply["reply"]["outcome"] != "created":
                raise SystemExit(f"save failed: {reply}")
            return
        raise SystemExit("corvabel-ipc ended")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


def script_save(db, role):
    now = datetime.datetime.now(datetime.timezone.utc).isoformat()
    db.execute("BEGIN IMMEDIATE")
    found = db.execute(f"SELECT {CONNECTION_COLUMNS} FROM dsql_connection WHERE profile_name = ? AND cluster_arn = ? "
                       "AND role = ? LIMIT 1", ("dev", ARN, role)).fetchone()
    if found:
        raise SystemExit(f"{role} is already stored")
    new_id = str(uuid.uuid4())
    db.execute("INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
               "VALUES (?, 'dev', ?, ?, 'neutral', ?)", (new_id, ARN, role, now))
    db.execute(f"SELECT {CONNECTION_COLUMNS} FROM dsql_connection WHERE id = ? LIMIT 1", (new_id,)).fetchone()
    db.execute(f"SELECT {NETWORK_COLUMNS} FROM dsql_cluster_network WHERE cluster_arn = ? LIMIT 1", (ARN,)).fetchone()
    db.execute(f"INSERT INTO dsql_cluster_network ({NETWORK_COLUMNS}) VALUES (?, 'public', NULL, NULL, NULL, "
               "'serviceHost', 'verifyFull', 'system', NULL) ON CONFLICT (cluster_arn) DO UPDATE SET "
               "route = excluded.route, endpoint_service_name = excluded.endpoint_service_name, "
               "cluster_vpc_endpoint = excluded.cluster_vpc_endpoint, vpc_endpoint_host = excluded.vpc_endpoint_host, "
               "token_host = excluded.token_host, tls_level = excluded.tls_level, trust_mode = excluded.trust_mode, "
               "custom_ca_sha256 = excluded.custom_ca_sha256", (ARN,))
    db.execute("COMMIT")
    db.execute(f"SELECT {CLUSTER_COLUMNS} FROM dsql_cluster ORDER BY region, identifier, profile").fetchall()
    db.execute(f"SELECT {CONNECTION_COLUMNS} FROM dsql_connection ORDER BY created_at, id").fetchall()


def timed_saves(save, prefix):
    started = time.perf_counter()
    for i in range(SAVES):
        save(f"{prefix}-{i}")
    return (time.perf_counter() - started) / SAVES


def spread(values, scale=1.0, digits=2):
    values = sorted(v * scale for v in values)
    return f"{values[0]:.{digits}f} / {statistics.median(values):.{digits}f} / {values[-1]:.{digits}f}"


def open_script_db(path):
    db = sqlite3.connect(path, isolation_level=None)
    for pragma in ("synchronous = FULL", "foreign_keys = ON", "secure_delete = ON"):
        db.execute(f"PRAGMA {pragma}")
    mode = db.execute("PRAGMA journal_mode").fetchone()[0]
    if mode != "wal":
        raise SystemExit(f"the store was left in journal mode {mode}, not wal")
    return db


def main():
    work = tempfile.mkdtemp(prefix="dsql-connections-bench-")
    try:
        data = os.path.join(work, "data")
        os.makedirs(data)
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(HOME=work, QOVA_APP_DATA_DIR=data, AWS_CONFIG_FILE=os.path.join(work, "config"),
                   AWS_SHARED_CREDENTIALS_FILE=os.path.join(work, "credentials"))
        subprocess.run([IPC, "invoke", "get_app_state"], env=env, capture_output=True, timeout=120, check=True)
        db = open_script_db(os.path.join(data, "corvabel.db"))
        print(f"{PAIRS} pairs of {SAVES} saves a side, sides alternating which goes first")
        for count in SIZES:
            seed(db, count)
            ipc = Ipc(env)
            try:
                # One untimed pair: the process's first save and the script's
                # first statements are not what is measured.
                timed_saves(ipc.save, f"{ADDED}warm-ours")
                timed_saves(lambda role: script_save(db, role), f"{ADDED}warm-script")
                drop_added(db)
                ours, theirs = [], []
                for pair in range(PAIRS):
                    sides = [(ours, ipc.save, "ours"), (theirs, lambda role: script_save(db, role), "script")]
                    if pair % 2:
                        sides.reverse()
                    for figures, save, name in sides:
                        figures.append(timed_saves(save, f"{ADDED}{name}-{pair}"))
                    drop_added(db)
            finally:
                ipc.close()
            ratios = [o / t for o, t in zip(ours, theirs)]
            print(f"{count} connections stored: corvabel-ipc ms/save {spread(ours, 1000)}, "
                  f"sqlite3 script ms/save {spread(theirs, 1000)}; ratio per pair (min / median / max) "
                  f"{spread(ratios)}x")
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
