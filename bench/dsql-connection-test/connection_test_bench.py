#!/usr/bin/env python3
"""One passing test_dsql_connection through corvabel-ipc against the sum of
boto3's get_cluster and psql (verify-full, the identity query), on the same
moto_server and PostgreSQL 15 server in the same run; median times of each and
the ratio (goal: at most 1.3).

usage: connection_test_bench.py CORVABEL_IPC SCRIPTS_DIR"""
import hashlib
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import boto3

IPC = sys.argv[1]
SCRIPTS = sys.argv[2]
ROUNDS = 20
ROLE = "corvabel_trust"
QUERY = "SELECT current_user, sys.dsql_major_version()"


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
        self.replies = queue.Queue()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith('{"id"') or '"ok"' in line[:40]:
                message = json.loads(line)
                if "id" in message and "event" not in message and "channel" not in message:
                    self.replies.put(message)

    def call(self, cmd, args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args, "id": self.next_id}) + "\n")
        self.proc.stdin.flush()
        while True:
            reply = self.replies.get(timeout=120)
            if reply.get("id") == self.next_id:
                return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def main():
    work = tempfile.mkdtemp(prefix="dsql-connection-test-bench-")
    moto_state = os.path.join(work, "moto")
    pg_state = os.path.join(work, "pg")
    try:
        subprocess.run([os.path.join(SCRIPTS, "moto-test-server"), "start", moto_state], check=True,
                       capture_output=True)
        moto = open(os.path.join(moto_state, "endpoint")).read().strip()
        dsql = boto3.client("dsql", region_name="us-east-1", endpoint_url=moto, aws_access_key_id="testing",
                            aws_secret_access_key="testing")
        created = dsql.create_cluster(deletionProtectionEnabled=False)
        cluster_id, arn = created["identifier"], created["arn"]
        endpoint = dsql.get_cluster(identifier=cluster_id)["endpoint"]
        subprocess.run([os.path.join(SCRIPTS, "pg-test-server"), "start", pg_state], check=True, capture_output=True,
                       env=dict(os.environ, PG_TEST_SERVER_SANS=endpoint))
        server = read_env(pg_state)
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server["PG_SOCKET_DIR"], "-p",
                        server["PGPORT"], "-U", "postgres", "-d", "postgres"], check=True, capture_output=True,
                       text=True, input="CREATE SCHEMA IF NOT EXISTS sys; GRANT USAGE ON SCHEMA sys TO PUBLIC; "
                                        "CREATE FUNCTION sys.dsql_major_version() RETURNS text LANGUAGE sql "
                                        "AS $$ SELECT '1' $$;")
        data = os.path.join(work, "data")
        aws = os.path.join(work, "aws")
        os.makedirs(data)
        os.makedirs(aws)
        with open(os.path.join(aws, "credentials"), "w") as f:
            f.write("[dev]\naws_access_key_id = AKIDBENCH0000000001\naws_secret_access_key = benchSecretKey/0123\n")
        with open(os.path.join(aws, "config"), "w") as f:
            f.write("[profile dev]\nregion = us-east-1\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(HOME=work, QOVA_APP_DATA_DIR=data, AWS_CONFIG_FILE=os.path.join(aws, "config"),
                   AWS_SHARED_CREDENTIALS_FILE=os.path.join(aws, "credentials"), AWS_ENDPOINT_URL_DSQL=moto,
                   AWS_EC2_METADATA_DISABLED="true",
                   CORVABEL_TEST_ENDPOINTS=json.dumps({"dsql-connect": f"https://127.0.0.1:{server['PGPORT']}"}))

        ipc = Ipc(env)
        with open(server["PG_CA_FILE"], "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        ipc.call("import_dsql_ca", {"request": {"path": server["PG_CA_FILE"]}})
        request = {"profileName": "dev", "clusterArn": arn, "role": ROLE, "network": {
            "clusterArn": arn, "route": "public", "tlsLevel": "verifyFull", "trustMode": "customCaOnly",
            "customCaSha256": digest}}
        ours = []
        for i in range(ROUNDS + 1):
            started = time.perf_counter()
            reply = ipc.call("test_dsql_connection", {"request": request, "onStage": f"__CHANNEL__:{i + 1}"})
            elapsed = time.perf_counter() - started
            if not (reply.get("reply") or {}).get("passed"):
                print("the connection test did not pass:", json.dumps(reply)[:2000])
                return 1
            if i:  # the first warms up both sides' caches
                ours.append(elapsed)
        ipc.close()

        conninfo = (f"host={endpoint} hostaddr=127.0.0.1 port={server['PGPORT']} sslmode=verify-full "
                    f"sslrootcert={server['PG_CA_FILE']} user={ROLE} dbname=postgres")
        theirs = []
        for i in range(ROUNDS + 1):
            started = time.perf_counter()
            dsql.get_cluster(identifier=cluster_id)
            out = subprocess.run(["psql", "-X", "-A", "-t", conninfo, "-c", QUERY], check=True, capture_output=True,
                                 text=True)
            elapsed = time.perf_counter() - started
            if out.stdout.strip() != f"{ROLE}|1":
                print("psql answered", out.stdout)
                return 1
            if i:
                theirs.append(elapsed)

        ours_ms = statistics.median(ours) * 1000
        theirs_ms = statistics.median(theirs) * 1000
        print(f"test_dsql_connection (corvabel-ipc): median {ours_ms:.1f} ms over {ROUNDS} tests")
        print(f"boto3 get_cluster + psql verify-full identity query: median {theirs_ms:.1f} ms over {ROUNDS} rounds")
        print(f"ratio: {ours_ms / theirs_ms:.2f}x (goal: at most 1.3x)")
        return 0
    finally:
        subprocess.run([os.path.join(SCRIPTS, "pg-test-server"), "stop", pg_state], capture_output=True)
        subprocess.run([os.path.join(SCRIPTS, "moto-test-server"), "stop", moto_state], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
