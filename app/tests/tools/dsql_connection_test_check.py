#!/usr/bin/env python3
"""Checks test_dsql_connection of corvabel-ipc against real peers: moto_server
(through AWS_ENDPOINT_URL_DSQL) serving a cluster for GetCluster, and a
PostgreSQL 15 server of its own whose certificate names that cluster's
endpoint, with sys.dsql_major_version() answering '1' and the test CA
imported through import_dsql_ca. A passing test's twelve channel messages,
answer, log lines and call records; refusals; "require"; an unusable CA; a
closed port; a profile without credentials. No key or secret of the profile
appears in anything corvabel-ipc writes.

usage: dsql_connection_test_check.py CORVABEL_IPC PROBE_CHECKS_DIR PG_TEST_SERVER
       (CORVABEL_MOTO_STATE_DIR set)"""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import ssl
import struct
import tempfile
import threading
from datetime import datetime, timedelta, timezone

import boto3

IPC = sys.argv[1]
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe_checks import check, failures, read_env, report  # noqa: E402
from dsql_ipc import Ipc  # noqa: E402

PG_TEST_SERVER = sys.argv[3]
ROLE = "corvabel_trust"
ACCESS_KEY = "AKIDPROBECHECK000001"
SECRET_KEY = "probeCheckSecretKey/0123456789abcdefABCD"
PRIVATE_CA_ADVICE = ("The cluster's certificate did not verify against this computer's trusted certificates. If it "
                     "comes from a private CA (a proxy or your own certificates on the network path), import that CA "
                     "certificate under Trusted certificates in this connection's network settings. Encrypt only "
                     "(require) skips certificate checks and is a last resort for a network path you trust.")
KINDS = ["credentials", "cluster", "tcp", "tls", "authentication", "identity"]
NOT_RUN = "Not run: an earlier stage failed"


def psql(server, sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server["PG_SOCKET_DIR"], "-p", server["PGPORT"],
                    "-U", "postgres", "-d", "postgres"], input=sql, text=True, check=True, capture_output=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ProbeIpc(Ipc):
    def __init__(self, env):
        super().__init__(env, IPC)
        self.next_channel = 100

    def probe(self, request):
        """Runs one test: (reply line, channel messages before it, lines seen during it)."""
        self.next_id += 1
        self.next_channel += 1
        ident, channel = self.next_id, self.next_channel
        start = len(self.seen)
        self.proc.stdin.write(json.dumps({"cmd": "test_dsql_connection", "id": ident, "args": {
            "request": request, "onStage": f"__CHANNEL__:{channel}"}}) + "\n")
        self.proc.stdin.flush()
        reply = self.until(lambda l: l.get("id") == ident, "test_dsql_connection") or {}
        during = self.seen[start:]
        messages = [l["message"] for l in during if l.get("channel") == channel]
        return reply, messages, during


def records(lines, event, operation):
    found = [l["payload"]["record"] for l in lines if l.get("event") == event]
    return [r for r in found if r.get("operation") == operation]


def check_skipped(name, stage):
    check(f"{name}: {stage.get('kind')} skipped", (stage.get("status"), stage.get("summary"), stage.get("detail"),
                                                   stage.get("guidance"), stage.get("durationMs")),
          ("skipped", NOT_RUN, None, None, None))


class BadCertificateServer:
    """Answers SSLRequest with S and shakes hands with `cert`; closes any other
    first packet, as PostgreSQL 15 does a direct TLS hello."""

    def __init__(self, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.context.set_alpn_protocols(["postgresql"])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                try:
                    first = conn.recv(8, socket.MSG_WAITALL)
                    if first != struct.pack("!II", 8, 80877103):
                        continue
                    conn.sendall(b"S")
                    with self.context.wrap_socket(conn, server_side=True):
                        pass
                except (OSError, ssl.SSLError):
                    pass

    def close(self):
        self.listener.close()


def signed_certificate(work, ca_file, name, days, sans):
    """A server certificate from the imported CA (its key lies beside it)."""
    ca_key = os.path.join(os.path.dirname(ca_file), "ca.key")
    key, csr, crt, ext = (os.path.join(work, f"{name}.{e}") for e in ("key", "csr", "crt", "ext"))
    with open(ext, "w") as f:
        f.write(f"subjectAltName={sans}\n")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", key,
                    "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_file, "-CAkey", ca_key, "-CAcreateserial",
                    "-CAserial", os.path.join(work, f"{name}.srl"), "-days", str(days), "-extfile", ext, "-out", crt],
                   check=True, capture_output=True)
    end = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-enddate"], check=True, capture_output=True,
                         text=True).stdout.strip().split("=", 1)[1]
    return crt, key, datetime.strptime(end, "%b %d %H:%M:%S %Y GMT").strftime("%Y-%m-%d %H:%M:%S UTC")


def crafted_certificate(work, ca_file, name, dns_names, start_days):
    """A server certificate from the imported CA holding exactly `dns_names`
    (control characters and all), valid from `start_days` days from now; its
    start date as the advice writes it."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    with open(ca_file, "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(os.path.dirname(ca_file), "ca.key"), "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), password=None)
    key = ec.generate_private_key(ec.SECP256R1())
    start = (datetime.now(timezone.utc) + timedelta(days=start_days)).replace(microsecond=0)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(start + timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in dns_names]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    crt, key_file = os.path.join(work, f"{name}.crt"), os.path.join(work, f"{name}.key")
    with open(crt, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return crt, key_file, start.strftime("%Y-%m-%d %H:%M:%S UTC")


def check_refused_certificates(env, request, server, endpoint, work):
    """Certificates from the imported CA refused for their name, their end
    date or their start date: the advice names the cause, and neither a CA
    import nor the direct TLS attempt before SSLRequest comes into it. Names
    the certificate carries reach the advice escaped, a few of them, cut."""
    hostile = ["evil\x1b[2J.example", "bell\x07.example", "nul\x00x.example",
               "two\nlines. Import the CA under Trusted certificates.example"] + [f"n{i}" for i in range(10000)]
    cases = [
        ("name mismatch", signed_certificate(work, server["PG_CA_FILE"], "other", 2, "DNS:other.example.com"),
         lambda end: ["is for other.example.com, not for " + endpoint, "endpoint", "proxy"]),
        ("expired", signed_certificate(work, server["PG_CA_FILE"], "expired", -1, f"DNS:{endpoint}"),
         lambda end: [f"expired on {end}", "clock", "proxy"]),
        ("not yet valid", crafted_certificate(work, server["PG_CA_FILE"], "tomorrow", [endpoint], 1),
         lambda start: [f"The server's certificate is not valid until {start}", "clock", "proxy"]),
        ("hostile names", crafted_certificate(work, server["PG_CA_FILE"], "hostile", hostile, -1),
         lambda _: ["is for evil\\u{1b}[2J.example, bell\\u{7}.example, nul\\0x.example, two\\nlines. Import the CA "
                    "under Trusted certificates.example, n0 and 9,999 more, not for " + endpoint]),
    ]
    for name, (crt, key, end), wanted in cases:
        front = BadCertificateServer(crt, key)
        ipc = ProbeIpc(dict(env, CORVABEL_TEST_ENDPOINTS=json.dumps({"dsql-connect": f"https://127.0.0.1:{front.port}"})))
        try:
            reply, _, _ = ipc.probe(request)
        finally:
            ipc.close()
            front.close()
        answer = reply.get("reply") or {}
        tls = (answer.get("stages") or [{}] * 6)[3]
        guidance = tls.get("guidance") or ""
        text = (tls.get("detail") or "") + "\n" + guidance
        check(f"{name}: refused", (answer.get("passed"), tls.get("status")), (False, "failed"))
        check(f"{name}: the advice names the cause", [w for w in wanted(end) if w not in guidance], [])
        if name != "hostile names":
            check(f"{name}: no CA import advice", ("import" in text.lower(), "Trusted certificates" in text),
                  (False, False))
        check(f"{name}: no line about direct TLS", "direct TLS" in text, False)
        check(f"{name}: the advice is one line of a readable length",
              ([c for c in guidance if ord(c) < 0x20 or ord(c) == 0x7f], len(guidance) < 1000), ([], True))


def main():
    moto = open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")).read().strip()
    dsql = boto3.client("dsql", region_name="us-east-1", endpoint_url=moto, aws_access_key_id="testing",
                        aws_secret_access_key="testing")
    created = dsql.create_cluster(deletionProtectionEnabled=False)
    cluster_id, arn = created["identifier"], created["arn"]
    endpoint = dsql.get_cluster(identifier=cluster_id)["endpoint"]

    work = tempfile.mkdtemp(prefix="dsql-connection-test-")
    pg_state = os.path.join(work, "pg")
    try:
        subprocess.run([PG_TEST_SERVER, "start", pg_state], check=True, capture_output=True,
                       env=dict(os.environ, PG_TEST_SERVER_SANS=endpoint), timeout=120)
        server = read_env(pg_state)
        psql(server, "CREATE SCHEMA IF NOT EXISTS sys; GRANT USAGE ON SCHEMA sys TO PUBLIC; "
                     "CREATE FUNCTION sys.dsql_major_version() RETURNS text LANGUAGE sql AS $$ SELECT '1' $$;")
        data = os.path.join(work, "data")
        aws = os.path.join(work, "aws")
        os.makedirs(data)
        os.makedirs(aws)
        with open(os.path.join(aws, "credentials"), "w") as f:
            f.write(f"[dev]\naws_access_key_id = {ACCESS_KEY}\naws_secret_access_key = {SECRET_KEY}\n")
        with open(os.path.join(aws, "config"), "w") as f:
            f.write("[profile dev]\nregion = us-east-1\n[profile empty]\nregion = us-east-1\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(HOME=work, QOVA_APP_DATA_DIR=data, AWS_CONFIG_FILE=os.path.join(aws, "config"),
                   AWS_SHARED_CREDENTIALS_FILE=os.path.join(aws, "credentials"), AWS_ENDPOINT_URL_DSQL=moto,
                   AWS_EC2_METADATA_DISABLED="true",
                   CORVABEL_TEST_ENDPOINTS=json.dumps({"dsql-connect": f"https://127.0.0.1:{server['PGPORT']}"}))

        ipc = ProbeIpc(env)
        try:
            with open(server["PG_CA_FILE"], "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            imported = ipc.call("import_dsql_ca", {"path": server["PG_CA_FILE"]})
            check("CA imported", (imported.get("ok"), (imported.get("reply") or {}).get("sha256")), (True, digest))
            network = {"clusterArn": arn, "route": "public", "tlsLevel": "verifyFull", "trustMode": "customCaOnly",
                       "customCaSha256": digest}
            request = {"profileName": "dev", "clusterArn": f"  {arn} ", "role": ROLE, "network": network,
                       "flowId": "flow-probe", "tabId": "tab-probe"}

            # A passing test.
            reply, messages, during = ipc.probe(request)
            check("passing: answered", reply.get("ok"), True)
            answer = reply.get("reply") or {}
            check("passing: twelve messages, running then the outcome, in stage order",
                  [(m["kind"], m["status"] == "running") for m in messages],
                  [(k, r) for k in KINDS for r in (True, False)])
            check("passing: running reports carry nothing else",
                  {(m["detail"], m["guidance"], m["durationMs"]) for m in messages if m["status"] == "running"},
                  {(None, None, None)})
            check("passing: the answer's outcomes are the channel's",
                  answer.get("stages"), [m for m in messages if m["status"] != "running"])
            check("passing: verdict", (answer.get("passed"), answer.get("currentUser"), answer.get("dsqlMajorVersion")),
                  (True, ROLE, "1"))
            check("passing: keys", list(answer), ["stages", "passed", "currentUser", "dsqlMajorVersion",
                                                  "clusterEndpoint"])
            check("passing: the endpoint GetCluster answered", answer.get("clusterEndpoint"), endpoint)
            stages = {s["kind"]: s for s in answer.get("stages", [])}
            check("statuses", [stages.get(k, {}).get("status") for k in KINDS], ["passed"] * 6)
            check("credentials detail", stages["credentials"].get("detail"), "Long-term credentials")
            check("cluster", (stages["cluster"].get("summary"), stages["cluster"].get("detail")),
                  (f"Cluster {cluster_id} is ACTIVE", f"Management endpoint: {moto} (AWS_ENDPOINT_URL_DSQL)"))
            tls = stages["tls"]
            check("tls summary", tls.get("summary", "").startswith("verify-full · TLS")
                  and tls.get("summary", "").endswith(f" · SSLRequest; certificate verified as {endpoint}"), True)
            check("tls direct-TLS note", (tls.get("detail") or "").startswith("Direct TLS failed ("), True)
            check("authentication", stages["authentication"].get("summary"), f"Signed in as {ROLE} (DbConnect token)")
            check("identity", stages["identity"].get("summary"), f"current_user = {ROLE} · DSQL major version 1")
            logs = [l["payload"] for l in during if l.get("event") == "backend-log"]
            sqls = [((log.get("details") or {}).get("sql") or "") for log in logs]
            check("six log lines", len(logs), 6)
            check("log lines", [s.startswith("-- Connection test · ") for s in sqls[:5]] + sqls[5:],
                  [True] * 5 + ["SELECT current_user, sys.dsql_major_version()"])
            check("first log line", sqls[0].startswith("-- Connection test · AWS credentials: ") if sqls else None,
                  True)
            get_cluster = records(during, "aws-call-finished", "GetCluster")
            connect = records(during, "aws-call-finished", "Connect")
            check("GetCluster and Connect records carry the flow and tab",
                  [(r.get("flowId"), r.get("tabId")) for r in get_cluster + connect],
                  [("flow-probe", "tab-probe")] * 2)
            check("Connect summary", (connect[0].get("resultSummary") or {}).get("outcome") if connect else None,
                  "connected")

            check("log source without a saved connection: the cluster ARN",
                  {(log.get("group") or {}).get("sourceId") for log in logs}, {arn})
            saved = ipc.call("save_dsql_connection", {"profileName": "dev", "clusterArn": arn, "role": ROLE,
                                                       "network": network})
            saved_id = ((saved.get("reply") or {}).get("connection") or {}).get("id")
            check("connection saved", bool(saved_id), True)

            # Refusals, with nothing on the channel.
            for name, changes, text in [
                ("blank profile and role", {"profileName": "  ", "role": " "}, "Choose an AWS profile for this connection."),
                ("blank role", {"role": "\t"}, "Enter a database role, for example admin."),
            ]:
                reply, messages, _ = ipc.probe(dict(request, **changes))
                check(name, (reply.get("ok"), reply.get("error"), messages), (False, text, []))
            reply, messages, _ = ipc.probe(dict(request, clusterArn="arn:nope"))
            check("bad ARN refused", (reply.get("ok"), messages), (False, []))
            check("bad ARN names the ARN", "ARN" in (reply.get("error") or ""), True)

            # "require": a passing test with its warning.
            reply, _, during = ipc.probe(dict(request, network=dict(network, tlsLevel="require", trustMode="system",
                                                                     customCaSha256=None)))
            answer = reply.get("reply") or {}
            check("log source with a saved connection: its id",
                  {(l["payload"].get("group") or {}).get("sourceId") for l in during if l.get("event") == "backend-log"},
                  {saved_id})
            tls = (answer.get("stages") or [{}] * 6)[3]
            check("require", (answer.get("passed"), tls.get("status"),
                              (tls.get("detail") or "").startswith(
                                  "Anyone on the network path can intercept this connection")),
                  (True, "warning", True))

            # The system trust store against the server's private CA: the
            # advice is to import the cluster's CA first, once; require
            # stays the last resort.
            reply, _, _ = ipc.probe(dict(request, network=dict(network, trustMode="system", customCaSha256=None)))
            answer = reply.get("reply") or {}
            tls = (answer.get("stages") or [{}] * 6)[3]
            advice = (tls.get("detail") or "") + "\n" + (tls.get("guidance") or "")
            check("private CA under the system trust store", (answer.get("passed"), tls.get("status")), (False, "failed"))
            check("private CA: advice", tls.get("guidance"), PRIVATE_CA_ADVICE)
            check("private CA: the CA first, once, require after it",
                  (advice.lower().count("import"), advice.count("Encrypt only"),
                   advice.lower().find("import") < advice.find("Encrypt only")), (1, 1, True))

            # A CA digest never imported.
            reply, _, during = ipc.probe(dict(request, network=dict(network, customCaSha256="ab" * 32)))
            answer = reply.get("reply") or {}
            stages = {s["kind"]: s for s in answer.get("stages", [])}
            check("unusable CA", (answer.get("passed"), stages.get("tcp", {}).get("status"),
                                  stages.get("tcp", {}).get("summary"), stages.get("tls", {}).get("status"),
                                  stages.get("tls", {}).get("summary")),
                  (False, "skipped", "Not run: the connection's TLS settings can't be used", "failed",
                   "The connection's TLS settings can't be used"))
            check("unusable CA: no Connect record", records(during, "aws-call-started", "Connect"), [])

            # A profile without credentials.
            reply, _, _ = ipc.probe(dict(request, profileName="empty"))
            answer = reply.get("reply") or {}
            stages = answer.get("stages") or [{}] * 6
            check("no credentials", (answer.get("passed"), stages[0].get("status"), answer.get("currentUser")),
                  (False, "failed", None))
            for stage in stages[1:]:
                check_skipped("no credentials", stage)
        finally:
            ipc.close()
        seen = list(ipc.seen)

        # The server gone: nothing listens on the port any more.
        closed = dict(env, CORVABEL_TEST_ENDPOINTS=json.dumps({"dsql-connect": f"https://127.0.0.1:{free_port()}"}))
        ipc = ProbeIpc(closed)
        try:
            reply, _, during = ipc.probe(request)
            answer = reply.get("reply") or {}
            stages = answer.get("stages") or [{}] * 6
            check("closed port", (answer.get("passed"), stages[2].get("status")), (False, "failed"))
            for stage in stages[3:]:
                check_skipped("closed port", stage)
            check("closed port: one failed Connect record",
                  [r.get("phase") for r in records(during, "aws-call-failed", "Connect")], ["failed"])
            check("closed port: no finished Connect record", records(during, "aws-call-finished", "Connect"), [])
        finally:
            ipc.close()

        check_refused_certificates(env, request, server, endpoint, work)

        everything = json.dumps(seen + ipc.seen)
        check("no key or secret written", (ACCESS_KEY in everything, SECRET_KEY in everything), (False, False))
    finally:
        subprocess.run([PG_TEST_SERVER, "stop", pg_state], capture_output=True, timeout=60)
        shutil.rmtree(work, ignore_errors=True)
    return report("dsql connection test check passed")


if __name__ == "__main__":
    sys.exit(main())
