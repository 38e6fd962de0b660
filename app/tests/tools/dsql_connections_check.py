#!/usr/bin/env python3
"""Checks the connection, network and CA commands of corvabel-ipc: saved
connections (created, existing, updated, deleted, refused with nothing
written), the application state they refresh, the notices open editor tabs
get, cluster network settings, and CA bundles imported into "dsql-ca". The
connection's CA is the tests' PostgreSQL 15 server's, imported through the
command, and a tab runs on the saved settings against that server.

usage: dsql_connections_check.py CORVABEL_IPC PROBE_CHECKS_DIR"""
import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dsql_runs_check import Ipc, check, failures, read_env, report  # noqa: E402

ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc"
OTHER_ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/def"
ROLE = "corvabel_trust"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
NETWORK_KEYS = ["clusterArn", "route", "endpointServiceName", "clusterVpcEndpoint", "vpcEndpointHost", "tokenHost",
                "tlsLevel", "trustMode", "customCaSha256"]


def make_certificate(work, name):
    key = os.path.join(work, f"{name}.key")
    cert = os.path.join(work, f"{name}.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", f"/CN={name}", "-days", "1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    with open(cert, "rb") as f:
        return f.read()


def store_snapshot(db):
    return (db.execute("SELECT * FROM dsql_connection ORDER BY id").fetchall(),
            db.execute("SELECT * FROM dsql_cluster_network ORDER BY cluster_arn").fetchall())


def main():
    server = read_env(os.environ["CORVABEL_PG_TEST_DIR"])
    work = tempfile.mkdtemp(prefix="dsql-connections-")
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
        subprocess.run([sys.argv[1], "invoke", "get_app_state"], env=env, capture_output=True, timeout=60)
        db = sqlite3.connect(os.path.join(data, "corvabel.db"))
        db.execute("INSERT INTO dsql_cluster (id, arn, identifier, profile, account_id, region, endpoint, source, "
                   "discovered_at) VALUES ('k1', ?, 'abc', 'dev', '123456789012', 'us-east-1', 'localhost', 'manual', "
                   "'2026-01-01T00:00:00+00:00')", (ARN,))
        db.commit()

        ipc = Ipc(env)
        try:
            # CA bundles.
            two = make_certificate(work, "one") + make_certificate(work, "two")
            bundle = os.path.join(work, "bundle.pem")
            with open(bundle, "wb") as f:
                f.write(two)
            digest = hashlib.sha256(two).hexdigest()
            first = ipc.call("import_dsql_ca", {"path": bundle})
            check("import", (first.get("ok"), first.get("reply")),
                  (True, {"sha256": digest, "certificateCount": 2, "subjects": []}))
            stored = os.path.join(data, "dsql-ca", f"{digest}.pem")
            with open(stored, "rb") as f:
                check("stored bytes", f.read() == two, True)
            before = os.stat(stored)
            again = ipc.call("import_dsql_ca", {"path": bundle})
            check("second import", again.get("reply"), first.get("reply"))
            after = os.stat(stored)
            check("second import leaves the file", (after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
            # A file under the digest's name whose bytes do not hash to it is rewritten.
            with open(stored, "wb") as f:
                f.write(two[:40])
            ipc.call("import_dsql_ca", {"path": bundle})
            with open(stored, "rb") as f:
                check("a damaged copy is rewritten", f.read() == two, True)
            empty = os.path.join(work, "empty.pem")
            with open(empty, "w") as f:
                f.write("no certificates here\n")
            for what, path, message in [
                ("no certificates", empty, "The CA bundle contains no certificates."),
                ("missing file", os.path.join(work, "missing.pem"), "Couldn't read the CA bundle: "),
                ("directory", work, "Couldn't read the CA bundle: not a regular file"),
            ]:
                answer = ipc.call("import_dsql_ca", {"path": path})
                check(f"{what} refused", (answer.get("ok"), str(answer.get("error", "")).startswith(message)),
                      (False, True))
            # A private key is refused with the file, never stored; a file far
            # larger than any bundle and a FIFO are not read.
            with open(os.path.join(work, "one.key"), "rb") as f:
                key = f.read()
            keyed = os.path.join(work, "keyed.pem")
            with open(keyed, "wb") as f:
                f.write(two + key)
            huge = os.path.join(work, "huge.pem")
            with open(huge, "wb") as f:
                f.write(two + b"A" * (1 << 20))
            fifo = os.path.join(work, "fifo.pem")
            os.mkfifo(fifo)
            for what, path, message in [
                ("private key", keyed, "The CA bundle contains a private key. Import a file that holds only the CA "
                                       "certificates; nothing was stored."),
                ("over 1 MiB", huge, "The CA bundle is larger than 1 MiB."),
                ("FIFO", fifo, "Couldn't read the CA bundle: not a regular file"),
                ("NUL in the path", bundle + "\0.x", "Couldn't read the CA bundle: file name contained an unexpected "
                                                      "NUL byte"),
            ]:
                answer = ipc.call("import_dsql_ca", {"path": path})
                check(f"{what} refused", (answer.get("ok"), answer.get("error")), (False, message))
            check("only the one bundle stored", os.listdir(os.path.join(data, "dsql-ca")), [f"{digest}.pem"])
            check("CA folder and bundle private", (oct(os.stat(os.path.join(data, "dsql-ca")).st_mode & 0o777),
                                                   oct(os.stat(stored).st_mode & 0o777)), ("0o700", "0o600"))
            pg_ca = ipc.call("import_dsql_ca", {"path": server["PG_CA_FILE"]}).get("reply") or {}

            # Creating a connection: customCaOnly with the server's CA.
            network = {"clusterArn": OTHER_ARN, "route": "public", "trustMode": "customCaOnly",
                       "customCaSha256": pg_ca.get("sha256")}
            states = lambda: [l for l in ipc.seen if l.get("event") == "app_state_updated"]
            created = ipc.call("save_dsql_connection", {"profileName": " dev ", "clusterArn": f" {ARN} ",
                                                         "role": ROLE, "network": network})
            reply = created.get("reply") or {}
            connection = reply.get("connection") or {}
            check("created", (reply.get("outcome"), reply.get("identityChanged")), ("created", False))
            check("created id", bool(UUID4.match(connection.get("id", ""))), True)
            check("created fields", {k: connection.get(k) for k in
                                     ["profileName", "clusterArn", "role", "isAdmin", "titleColour", "lastUsedAt"]},
                  {"profileName": "dev", "clusterArn": ARN, "role": ROLE, "isAdmin": False,
                   "titleColour": "neutral", "lastUsedAt": None})
            listed = states()[-1]["payload"].get("dsqlConnections") if states() else None
            check("state lists it", listed, [connection])
            conn_id = connection.get("id", "")
            stored_network = ipc.call("get_dsql_cluster_network", {"clusterArn": ARN}).get("reply") or {}
            check("network stored under the connection's ARN", (stored_network.get("clusterArn"),
                                                                stored_network.get("trustMode")), (ARN, "customCaOnly"))

            # A tab on it runs against the server with the saved settings.
            ipc.call("open_dsql_session", {"tabId": "tab-1", "connectionId": conn_id})
            run = ipc.call("run_dsql_script", {"tabId": "tab-1", "connectionId": conn_id, "target": {
                "script": "SELECT 1", "cursor": 0, "runAll": True, "rowLimit": None}}).get("reply") or {}
            final = ipc.final(run.get("runId", ""))
            check("run on the saved connection", final.get("state"), "completed")
            check("statement", [s.get("state") for s in final.get("statements", [])], ["succeeded"])
            # The tab's first live connection records the last use and refreshes the state on its own.
            ipc.until(lambda l: l.get("event") == "app_state_updated" and any(
                c.get("lastUsedAt") for c in l["payload"].get("dsqlConnections", [])), "the last use")

            def refreshed_by(cmd, request):
                """The reply, and whether an app_state_updated came between the request and its reply."""
                start = len(ipc.seen)
                line = ipc.call(cmd, request)
                between = ipc.seen[start:ipc.seen.index(line)] if line in ipc.seen else []
                return line, [l for l in between if l.get("event") == "app_state_updated"]

            def notices(kind=None):
                status = ipc.call("get_dsql_session_status", {"tabId": "tab-1"}).get("reply") or {}
                return [n for n in status.get("notices", []) if kind is None or n.get("kind") == kind]

            # The same profile, cluster and role again: existing, nothing written.
            line, refreshes = refreshed_by("save_dsql_connection", {
                "profileName": "dev", "clusterArn": ARN, "role": ROLE, "titleColour": "rose",
                "network": {"clusterArn": ARN, "route": "public", "tlsLevel": "require"}})
            existing = line.get("reply") or {}
            check("existing", (existing.get("outcome"), existing.get("identityChanged"),
                               (existing.get("connection") or {}).get("titleColour"),
                               (existing.get("connection") or {}).get("id")), ("existing", False, "neutral", conn_id))
            check("existing leaves the network",
                  ipc.call("get_dsql_cluster_network", {"clusterArn": ARN}).get("reply"), stored_network)
            check("existing still refreshes", len(refreshes), 1)

            # Updates.
            base = {"id": conn_id, "profileName": "dev", "clusterArn": ARN, "network": network}
            colour = ipc.call("save_dsql_connection", dict(base, role=ROLE, titleColour="teal")).get("reply") or {}
            check("colour only", (colour.get("outcome"), colour.get("identityChanged"),
                                  (colour.get("connection") or {}).get("titleColour")), ("updated", False, "teal"))
            check("colour only adds no notice", notices(), [])
            role = ipc.call("save_dsql_connection", dict(base, role="admin")).get("reply") or {}
            check("role change", (role.get("outcome"), role.get("identityChanged"),
                                  (role.get("connection") or {}).get("isAdmin")), ("updated", True, True))
            changed = notices()
            check("role change notice", [(n.get("kind"), n.get("message")) for n in changed],
                  [("connectionChanged", "The connection's settings changed. The next run reconnects.")])
            ipc.call("save_dsql_connection", dict(base, role=ROLE))
            ipc.call("ack_dsql_session_notices", {"tabId": "tab-1"})
            check("acknowledged", notices(), [])

            # Refusals: nothing written.
            snapshot = store_snapshot(db)
            refusals = [
                ("blank profile", {"profileName": " ", "clusterArn": ARN, "role": " ", "network": network},
                 "Choose an AWS profile for this connection."),
                ("blank role", {"profileName": "dev", "clusterArn": ARN, "role": "\t", "network": network},
                 "Enter a database role, for example admin."),
                ("bad ARN", {"profileName": "dev", "clusterArn": "arn:nope", "role": "r", "network": network},
                 "Invalid cluster ARN"),
                ("custom CA without digest", {"profileName": "dev", "clusterArn": ARN, "role": "r2", "network": {
                    "clusterArn": ARN, "route": "public", "trustMode": "customCaOnly"}},
                 "Import a CA bundle to use custom CA trust."),
                ("unknown id", dict(base, id="00000000-0000-4000-8000-000000000000", role="r3"),
                 "DSQL connection 00000000-0000-4000-8000-000000000000 was not found"),
            ]
            for what, request, message in refusals:
                answer = ipc.call("save_dsql_connection", request)
                check(f"{what} refused", (answer.get("ok"), str(answer.get("error", "")).startswith(message)),
                      (False, True))
            no_service = ipc.call("save_dsql_connection", {"profileName": "dev", "clusterArn": ARN, "role": "r4",
                                                            "network": {"clusterArn": ARN,
                                                                        "route": "privateLinkPrivateDns"}})
            check("PrivateLink without a service name refused", no_service.get("ok"), False)
            route_message = str(no_service.get("error", ""))
            check("route message names the endpoint service", "endpointServiceName" in route_message
                  or "endpoint service" in route_message.lower(), True)
            check("refusals wrote nothing", store_snapshot(db), snapshot)

            # Cluster network settings.
            check("no settings", ipc.call("get_dsql_cluster_network", {"clusterArn": OTHER_ARN}).get("reply"), None)
            saved = ipc.call("save_dsql_cluster_network", {"network": {"clusterArn": f"  {OTHER_ARN} ",
                                                                        "route": "public", "tlsLevel": "require"}})
            check("save network", (saved.get("ok"), saved.get("reply")), (True, None))
            read = ipc.call("get_dsql_cluster_network", {"clusterArn": OTHER_ARN}).get("reply") or {}
            check("nine keys", list(read.keys()), NETWORK_KEYS)
            check("trimmed ARN", (read.get("clusterArn"), read.get("tlsLevel"), read.get("customCaSha256")),
                  (OTHER_ARN, "require", None))
            check("padded text not found",
                  ipc.call("get_dsql_cluster_network", {"clusterArn": f"  {OTHER_ARN} "}).get("reply"), None)
            null_tls = ipc.call("save_dsql_cluster_network", {"network": {"clusterArn": OTHER_ARN, "route": "public",
                                                                           "tlsLevel": None}})
            check("null tlsLevel refused", null_tls.get("ok"), False)
            same = dict(stored_network)
            ipc.call("save_dsql_cluster_network", {"network": same})
            check("same settings add no notice", notices(), [])
            ipc.call("save_dsql_cluster_network", {"network": dict(same, tlsLevel="require")})
            check("changed TLS level adds a notice", [n.get("kind") for n in notices()], ["connectionChanged"])
            ipc.call("save_dsql_cluster_network", {"network": same})
            run = ipc.call("run_dsql_script", {"tabId": "tab-1", "connectionId": conn_id, "target": {
                "script": "SELECT 2", "cursor": 0, "runAll": True, "rowLimit": None}}).get("reply") or {}
            check("the tab reconnects", ipc.final(run.get("runId", "")).get("state"), "completed")

            # Deletion.
            deleted, refreshes = refreshed_by("delete_dsql_connection", {"id": conn_id})
            check("delete", (deleted.get("ok"), deleted.get("reply")), (True, True))
            check("deleted notice", [(n.get("kind"), n.get("message")) for n in notices("connectionDeleted")],
                  [("connectionDeleted", "The connection was deleted. This tab will not reconnect.")])
            check("state refreshed", [r["payload"].get("dsqlConnections") for r in refreshes], [[]])
            again, refreshes = refreshed_by("delete_dsql_connection", {"id": conn_id})
            check("second delete", (again.get("reply"), len(refreshes)), (False, 1))
            check("bad argument names the record", "struct IdRequest" in str(
                ipc.call("delete_dsql_connection", "x").get("error", "")), True)
        finally:
            ipc.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report()


if __name__ == "__main__":
    sys.exit(main())
