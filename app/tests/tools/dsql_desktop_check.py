#!/usr/bin/env python3
"""Checks `dsql-desktop connect` (the desktop DSQL connector over the local
store) against the tests' PostgreSQL 15 server (TLS, SCRAM) standing in for a
cluster: the saved connection's route, TLS level and imported CA are used,
each attempt is one "Connect" call record with the tab's flow, a changed CA
file is refused before any record, and a deleted connection is reported.

usage: dsql_desktop_check.py DSQL_DESKTOP PROBE_CHECKS_DIR"""
import datetime
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from unittest import mock

DESKTOP = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from probe_checks import check, failures, read_env, report  # noqa: E402

ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc"
EPOCH = 1767225600
KEY, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG"
ROLE = "dsql_desktop_user"
CONNECTION_ID = "c0ffee00-0000-4000-8000-000000000001"


def token(host, user):
    import botocore.session
    client = botocore.session.get_session().create_client(
        "dsql", region_name="us-east-1", aws_access_key_id=KEY, aws_secret_access_key=SECRET)
    when = datetime.datetime.fromtimestamp(EPOCH, datetime.timezone.utc).replace(tzinfo=None)
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        return client.generate_db_connect_auth_token(host, "us-east-1", ExpiresIn=300)


def psql(server, sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server["PG_SOCKET_DIR"], "-p", server["PGPORT"],
                    "-U", "postgres", "-d", "postgres"], input=sql, text=True, check=True, capture_output=True)


def run(env, *args):
    out = subprocess.run([DESKTOP, "connect", *args, "--at", str(EPOCH)], capture_output=True, text=True, env=env,
                         timeout=120)
    lines = []
    for line in out.stdout.splitlines():
        try:
            lines.append(json.loads(line))
        except json.JSONDecodeError:
            failures.append(f"{args}: not JSON: {line!r}")
    if not lines:
        failures.append(f"{args}: no output (exit {out.returncode}): {out.stderr!r}")
        return [], {}
    return lines[:-1], lines[-1]


def records(events, name):
    return [e["payload"]["record"] for e in events if e.get("event") == name]


def main():
    server = read_env(os.environ["CORVABEL_PG_TEST_DIR"])
    work = tempfile.mkdtemp(prefix="dsql-desktop-")
    try:
        data = os.path.join(work, "data")
        aws = os.path.join(work, "aws")
        os.makedirs(data)
        os.makedirs(aws)
        with open(os.path.join(aws, "credentials"), "w") as f:
            f.write(f"[dev]\naws_access_key_id = {KEY}\naws_secret_access_key = {SECRET}\n")
        with open(os.path.join(aws, "config"), "w") as f:
            f.write("[profile dev]\nregion = us-east-1\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(HOME=work, QOVA_APP_DATA_DIR=data, AWS_CONFIG_FILE=os.path.join(aws, "config"),
                   AWS_SHARED_CREDENTIALS_FILE=os.path.join(aws, "credentials"),
                   CORVABEL_TEST_ENDPOINTS=json.dumps({"dsql-connect": f"https://127.0.0.1:{server['PGPORT']}"}))

        # An id the store does not hold (the first run also creates the store).
        events, last = run(env, "no-such-connection", "tab-1")
        check("unknown connection", last, {"ok": False, "kind": "sessionClosed",
                                           "message": "The connection was deleted."})
        check("unknown connection events", events, [])

        with open(server["PG_CA_FILE"], "rb") as f:
            ca = f.read()
        digest = hashlib.sha256(ca).hexdigest()
        os.makedirs(os.path.join(data, "dsql-ca"))
        ca_path = os.path.join(data, "dsql-ca", f"{digest}.pem")
        with open(ca_path, "wb") as f:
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
        psql(server, f"DROP ROLE IF EXISTS {ROLE}; SET password_encryption = 'scram-sha-256'; "
                     f"CREATE ROLE {ROLE} LOGIN PASSWORD '{token('localhost', ROLE)}';")

        # A tab's connect: verify-full against the imported CA, one record.
        events, last = run(env, CONNECTION_ID, "tab-1")
        check("tab connect", last, {"ok": True, "user": ROLE})
        started, finished = records(events, "aws-call-started"), records(events, "aws-call-finished")
        check("tab records", (len(started), len(finished), len(records(events, "aws-call-failed"))), (1, 1, 0))
        if started and finished:
            record = finished[0]
            check("tab record id", record.get("callId"), started[0].get("callId"))
            check("tab operation", (record.get("service"), record.get("operation")), ("dsql", "Connect"))
            check("tab flow", (record.get("flowId"), record.get("tabId")), ("dsql-session", "tab-1"))
            check("tab resource", record.get("resource"), ARN)
            check("tab request summary", record.get("requestSummary"),
                  {"route": "public", "tlsLevel": "verifyFull", "role": ROLE})
            summary = record.get("resultSummary") or {}
            check("tab result keys", list(summary), ["outcome", "negotiation", "tlsVersion", "tcpMs", "tlsMs"])
            check("tab result", (summary.get("outcome"), summary.get("negotiation")), ("connected", "sslRequest"))
            check("tab tls version", summary.get("tlsVersion") in ("TLSv1_2", "TLSv1_3"), True)
            check("tab times", all(isinstance(summary.get(k), int) for k in ("tcpMs", "tlsMs")), True)
        text = json.dumps(events)
        if "X-Amz-Signature" in text or token("localhost", ROLE) in text:
            failures.append(f"the IAM token reached an event: {text!r}")

        # A metadata pool's connect: no tab.
        events, last = run(env, CONNECTION_ID)
        check("pool connect", last, {"ok": True, "user": ROLE})
        finished = records(events, "aws-call-finished")
        check("pool flow", [(r.get("flowId"), r.get("tabId")) for r in finished], [("dsql-metadata", None)])

        # The role's connection quota: retried, six attempts, six failed records.
        psql(server, f"ALTER ROLE {ROLE} CONNECTION LIMIT 0;")
        events, last = run(env, CONNECTION_ID, "tab-1")
        psql(server, f"ALTER ROLE {ROLE} CONNECTION LIMIT -1;")
        check("quota kind", (last.get("ok"), last.get("kind")), (False, "limit"))
        check("quota records", (len(records(events, "aws-call-started")), len(records(events, "aws-call-failed")),
                                len(records(events, "aws-call-finished"))), (6, 6, 0))

        # A changed CA file is no longer the imported bundle: refused, no record.
        with open(ca_path, "ab") as f:
            f.write(b"\n")
        events, last = run(env, CONNECTION_ID, "tab-1")
        check("changed CA kind", (last.get("ok"), last.get("kind")), (False, "internal"))
        if not str(last.get("message", "")).startswith("The imported CA bundle could not be read: "):
            failures.append(f"changed CA message: {last!r}")
        check("changed CA events", events, [])
        with open(ca_path, "wb") as f:
            f.write(ca)

        # A deleted connection.
        db.execute("DELETE FROM dsql_connection WHERE id = ?", (CONNECTION_ID,))
        db.commit()
        db.close()
        events, last = run(env, CONNECTION_ID, "tab-1")
        check("deleted connection", last, {"ok": False, "kind": "sessionClosed",
                                           "message": "The connection was deleted."})
        check("deleted connection events", events, [])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report("dsql-desktop: all checks passed")


if __name__ == "__main__":
    sys.exit(main())
