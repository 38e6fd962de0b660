#!/usr/bin/env python3
"""Checks `dsql-probe connect` against the tests' PostgreSQL 15 server (the
cluster's stand-in): negotiation, trust, host checks, quota retries, refused
tokens, dead and silent servers and pinned formats. Roles log in with IAM
tokens that botocore signs for a frozen time."""
import datetime
import json
import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
from unittest import mock

from probe_checks import check, failures, read_env, report

PROBE = sys.argv[1]
SERVER_SCRIPT = sys.argv[2]
ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc"
EPOCH = 1767225600
KEY, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG"
SERVICE = "com.amazonaws.us-east-1.dsql-fnh4"
SERVICE_HOST = "abc.dsql-fnh4.us-east-1.on.aws"
PRIVATE_NETWORK = {"clusterArn": ARN, "route": "privateLinkPrivateDns", "endpointServiceName": SERVICE,
                   "clusterVpcEndpoint": "127.0.0.1"}


def token(host, user):
    import botocore.session
    client = botocore.session.get_session().create_client(
        "dsql", region_name="us-east-1", aws_access_key_id=KEY, aws_secret_access_key=SECRET)
    when = datetime.datetime.fromtimestamp(EPOCH, datetime.timezone.utc).replace(tzinfo=None)
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        make = client.generate_db_connect_admin_auth_token if user == "admin" else client.generate_db_connect_auth_token
        return make(host, "us-east-1", ExpiresIn=300)


def psql(server, sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server["PG_SOCKET_DIR"], "-p", server["PGPORT"],
                    "-U", "postgres", "-d", "postgres"], input=sql, text=True, check=True, capture_output=True)


def make_role(server, name, password, extra=""):
    psql(server, f"DROP ROLE IF EXISTS {name}; SET password_encryption = 'scram-sha-256'; "
                 f"CREATE ROLE {name} LOGIN PASSWORD '{password}' {extra};")


def probe(*args, port, ca=None):
    cmd = [PROBE, "connect", "--arn", ARN, "--port", str(port), "--at", str(EPOCH), *args]
    if ca:
        cmd += ["--ca", ca]
    env = dict(os.environ, AWS_ACCESS_KEY_ID=KEY, AWS_SECRET_ACCESS_KEY=SECRET)
    env.pop("AWS_SESSION_TOKEN", None)
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=60)
    try:
        return out.returncode, json.loads(out.stdout), out.stderr
    except json.JSONDecodeError:
        failures.append(f"{args}: no JSON (exit {out.returncode}): {out.stdout!r} {out.stderr!r}")
        return out.returncode, {}, out.stderr


class Proxy:
    """Terminates direct TLS (ClientHello first) with the server's certificate,
    offering ALPN "postgresql" or nothing, and relays the plain protocol to the
    server; anything else (an SSLRequest) is relayed untouched."""

    def __init__(self, server, alpn):
        self.backend = ("127.0.0.1", int(server["PGPORT"]))
        tls_dir = os.path.join(server["PG_SERVER_DIR"], "tls")
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(tls_dir, "server.crt"), os.path.join(tls_dir, "server.key"))
        if alpn:
            self.context.set_alpn_protocols(["postgresql"])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self.handle, args=(client,), daemon=True).start()

    def handle(self, client):
        try:
            first = client.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                client = self.context.wrap_socket(client, server_side=True)
            backend = socket.create_connection(self.backend)
            self.relay(client, backend)
        except (OSError, ssl.SSLError):
            client.close()

    @staticmethod
    def relay(a, b):
        sockets = [a, b]
        try:
            while True:
                ready, _, _ = select.select(sockets, [], [], 30)
                if not ready:
                    return
                for s in ready:
                    if isinstance(s, ssl.SSLSocket):
                        data = s.recv(65536)
                        while data and s.pending():
                            data += s.recv(s.pending())
                    else:
                        data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        finally:
            a.close()
            b.close()

    def close(self):
        self.listener.close()


def main():
    server = read_env(os.environ["CORVABEL_PG_TEST_DIR"])
    port = int(server["PGPORT"])
    ca = server["PG_CA_FILE"]
    user = "dsql_connect_user"
    make_role(server, user, token("localhost", user))
    base = ["--user", user, "--endpoint", "localhost"]
    trusted = [*base, "--trust", "customCaOnly"]

    # Automatic: direct TLS fails (the server only knows SSLRequest), then
    # SSLRequest connects.
    code, out, err = probe(*trusted, port=port, ca=ca)
    check("automatic exit", code, 0)
    check("automatic negotiation", out.get("negotiation"), "sslRequest")
    check("automatic direct failure kind", (out.get("directFailure") or {}).get("kind"), "Protocol")
    check("automatic tls version", out.get("tlsVersion"), "TLSv1_3")
    check("automatic level", out.get("tlsLevel"), "verifyFull")
    check("automatic attempts", out.get("attempts"), 1)
    if "INFO corvabel_dsql::transport::stream: DSQL direct TLS to localhost failed (Protocol); falling back to " \
       "SSLRequest" not in err:
        failures.append(f"automatic: no fallback line in {err!r}")

    code, out, _ = probe(*trusted, "--negotiation", "sslRequest", port=port, ca=ca)
    check("sslRequest exit", code, 0)
    check("sslRequest negotiation", out.get("negotiation"), "sslRequest")
    check("sslRequest direct failure", out.get("directFailure"), None)

    code, out, _ = probe(*trusted, "--negotiation", "direct", port=port, ca=ca)
    check("direct only exit", code, 1)
    check("direct only failure", out.get("error", {}).get("tlsFailure"), "Protocol")

    for alpn, want in ((True, ("direct", None, "postgresql")), (False, ("sslRequest", "Alpn", None))):
        proxy = Proxy(server, alpn)
        try:
            code, out, _ = probe(*trusted, port=proxy.port, ca=ca)
        finally:
            proxy.close()
        check(f"proxy alpn={alpn} exit", code, 0)
        got = (out.get("negotiation"), (out.get("directFailure") or {}).get("kind"), out.get("alpn"))
        check(f"proxy alpn={alpn}", got, want)

    # Trust: the system store does not know the test CA; SSLRequest fails
    # on the certificate after the direct protocol failure.
    code, out, _ = probe(*base, "--trust", "system", port=port)
    check("system trust exit", code, 1)
    check("system trust failure", out.get("error", {}).get("tlsFailure"), "Certificate")
    check("system trust attempts", out.get("attempts"), 1)
    code, out, _ = probe(*base, "--trust", "systemAndCustomCa", port=port, ca=ca)
    check("system and bundle exit", code, 0)

    # A CA bundle trusted alone that did not sign the server's certificate:
    # a certificate failure (not the TLS time-out) whose guidance names the
    # imported CA and asks for the cluster's; the direct attempt before the
    # SSLRequest one, which only found the server's way to TLS, goes unsaid.
    with tempfile.TemporaryDirectory() as other:
        other_ca = os.path.join(other, "ca.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=Other Test CA/O=Elsewhere", "-keyout", os.path.join(other, "ca.key"), "-out", other_ca],
                       check=True, capture_output=True)
        for negotiation in ("automatic", "sslRequest"):
            code, out, _ = probe(*base, "--trust", "customCaOnly", "--negotiation", negotiation,
                                 "--tls-timeout", "30", port=port, ca=other_ca)
            error = out.get("error", {})
            check(f"other CA {negotiation}", (code, error.get("kind"), error.get("tlsFailure")),
                  (1, "tls", "Certificate"))
            guidance = error.get("guidance") or ""
            if "O=Elsewhere,CN=Other Test CA" not in guidance or "Import the cluster's CA" not in guidance:
                failures.append(f"other CA {negotiation}: guidance {guidance!r}")
            if guidance.startswith("The cluster's certificate did not verify"):
                failures.append(f"other CA {negotiation}: the advice is to weaken TLS: {guidance!r}")
            message = error.get("message", "")
            check(f"other CA {negotiation} direct attempt unsaid", "direct TLS" in message, False)

    # A certificate refused on direct TLS ends the attempt: falling back to
    # SSLRequest would only offer the same certificate to a weaker handshake.
    proxy = Proxy(server, True)
    try:
        code, out, err = probe(*base, "--trust", "system", port=proxy.port)
    finally:
        proxy.close()
    check("direct certificate exit", code, 1)
    check("direct certificate failure", out.get("error", {}).get("tlsFailure"), "Certificate")
    check("direct certificate connections", proxy.accepted, 1)
    if "falling back to SSLRequest" in err:
        failures.append(f"direct certificate: fell back to SSLRequest: {err!r}")

    # A PrivateLink name the certificate lacks.
    private_user = "dsql_connect_private"
    make_role(server, private_user, token(SERVICE_HOST, private_user))
    private = ["--user", private_user, "--network", json.dumps(PRIVATE_NETWORK), "--trust", "customCaOnly"]
    code, out, err = probe(*private, port=port, ca=ca)
    check("private name verifyFull exit", code, 1)
    check("private name verifyFull failure", out.get("error", {}).get("tlsFailure"), "Certificate")
    code, out, err = probe(*private, "--tls", "require", port=port, ca=ca)
    check("private name require exit", code, 0)
    check("private name require level", out.get("tlsLevel"), "require")
    if f"WARN corvabel_dsql::session::connect: DSQL connection to {SERVICE_HOST} uses TLS without certificate" \
       not in err:
        failures.append(f"require: no warning naming the host in {err!r}")

    # The same name once the server certificate carries it.
    folder = tempfile.mkdtemp()
    try:
        env = dict(os.environ, PG_TEST_SERVER_SANS=f" {SERVICE_HOST} ,other.example")
        subprocess.run([SERVER_SCRIPT, "start", folder], env=env, check=True, capture_output=True, timeout=120)
        second = read_env(folder)
        make_role(second, private_user, token(SERVICE_HOST, private_user))
        code, out, err = probe(*private, port=int(second["PGPORT"]), ca=second["PG_CA_FILE"])
        check("private name in the certificate", (code, out.get("tlsLevel")), (0, "verifyFull"))
    finally:
        subprocess.run([SERVER_SCRIPT, "stop", folder], capture_output=True, timeout=60)
        shutil.rmtree(folder, ignore_errors=True)

    # The quota: every attempt refused with 53300, retried to the policy's end.
    limited = "dsql_connect_limited"
    make_role(server, limited, token("localhost", limited), "CONNECTION LIMIT 0")
    code, out, err = probe("--user", limited, "--endpoint", "localhost", "--trust", "customCaOnly", "--attempts", "3",
                           "--base-ms", "1", port=port, ca=ca)
    check("quota exit", code, 1)
    check("quota kind", out.get("error", {}).get("kind"), "limit")
    check("quota attempts", out.get("attempts"), 3)
    check("quota warnings", err.count("WARN corvabel_dsql::session::connect: DSQL connection quota reached (53300); "
                                      "retrying in "), 2)
    if "DSQL connection quota still reached after 3 attempts" not in err:
        failures.append(f"quota: no final warning in {err!r}")

    # A token the server does not accept.
    wrong = "dsql_connect_wrong"
    make_role(server, wrong, "not-the-token")
    code, out, _ = probe("--user", wrong, "--endpoint", "localhost", "--trust", "customCaOnly", port=port, ca=ca)
    check("wrong token", (code, out.get("error", {}).get("kind"), out.get("attempts")), (1, "authentication", 1))
    # 28P01: the server's refusal, kept as an authentication failure.
    if "password authentication failed" not in out.get("error", {}).get("message", ""):
        failures.append(f"wrong token: {out!r}")

    # Closed port and a listener that never answers.
    closed = socket.create_server(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()
    code, out, _ = probe(*trusted, "--endpoint", "127.0.0.1", port=closed_port, ca=ca)
    check("closed port", (code, out.get("error", {}).get("kind")), (1, "transport"))
    if not out.get("error", {}).get("message", "").startswith(f"Could not connect to 127.0.0.1:{closed_port}: "):
        failures.append(f"closed port: {out!r}")
    silent = socket.create_server(("127.0.0.1", 0))
    try:
        code, out, _ = probe(*trusted, "--tls-timeout", "0.3", port=silent.getsockname()[1], ca=ca)
    finally:
        silent.close()
    check("silent listener", (code, out.get("error", {}).get("message")),
          (1, "The TLS handshake with localhost timed out after 0.3 s."))

    # Pinned formats on a role whose own DateStyle is "SQL, DMY".
    styled = "dsql_connect_styled"
    make_role(server, styled, token("localhost", styled))
    psql(server, f"ALTER ROLE {styled} SET DateStyle = 'SQL, DMY'; ALTER ROLE {styled} SET TimeZone = 'Europe/Paris';")
    styled_args = ["--user", styled, "--endpoint", "localhost", "--trust", "customCaOnly"]
    code, out, _ = probe(*styled_args, port=port, ca=ca)
    check("unpinned", (code, out.get("sessionFormat")),
          (0, {"timeZone": "Europe/Paris", "dateStyle": "SQL, DMY", "intervalStyle": "postgres"}))
    code, out, _ = probe(*styled_args, "--pin-formats", port=port, ca=ca)
    check("pinned", (code, out.get("sessionFormat")),
          (0, {"timeZone": "UTC", "dateStyle": "ISO, DMY", "intervalStyle": "iso_8601"}))

    for role in (user, private_user, limited, wrong, styled):
        psql(server, f"DROP ROLE IF EXISTS {role};")


if __name__ == "__main__":
    try:
        import botocore  # noqa: F401
    except ImportError:
        print("botocore not available: skipped")
        sys.exit(0)
    main()
    sys.exit(report())
