#!/usr/bin/env python3
"""Checks dsql-control against real peers.

- moto_server (the CTest fixture) behind a proxy that recomputes every
  request's SigV4 signature with botocore and refuses a mismatch: details,
  key-sorted tags, the service name, a missing cluster.
- A scripted stub for what moto cannot answer: two ListClusters pages, unusual
  GetCluster answers, a GetCluster that outlives the limit, an error reply that
  echoes the request's secrets.
- botocore 1.43's endpoint resolution for DSQL and EC2, and the override and
  refusal rules.

usage: dsql_control_check.py PATH_TO_DSQL_CONTROL   (CORVABEL_MOTO_STATE_DIR set)
"""
import datetime
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request
from collections import OrderedDict
from unittest import mock

import boto3
import botocore.auth
import botocore.session
from botocore.awsrequest import AWSRequest
from botocore.endpoint_provider import EndpointProvider
from botocore.credentials import Credentials

ACCESS_KEY = "AKIDCONTROLCHECK01"
SECRET_KEY = "controlCheckSecretKey/0123456789abcdefABCD"
SESSION_TOKEN = "controlCheckSessionToken+/=0123456789abcdefghijklmnop"

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        try:
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (the time-out case)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def botocore_authorization(method, url, headers, body):
    """The Authorization botocore computes for the same request and instant."""
    received = headers.get("Authorization", "")
    signed = received.split("SignedHeaders=")[1].split(",")[0].split(";")
    scope = received.split("Credential=")[1].split(",")[0].split("/")
    amz_date = headers.get("X-Amz-Date")
    kept = {name: headers.get(name) for name in signed if name not in ("x-amz-date", "x-amz-security-token")}
    request = AWSRequest(method=method, url=url, headers=kept, data=body)
    creds = Credentials(ACCESS_KEY, SECRET_KEY, headers.get("X-Amz-Security-Token"))
    when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
    with mock.patch.object(botocore.auth, "get_current_datetime", return_value=when):
        botocore.auth.SigV4Auth(creds, scope[3], scope[2]).add_auth(request)
    return request.headers.get("Authorization")


def sigv4_proxy(target):
    seen = []

    class Proxy(QuietHandler):
        def do_GET(self):
            self.forward()

        def do_POST(self):
            self.forward()

        def forward(self):
            body = self.body()
            url = f"http://{self.headers.get('Host')}{self.path}"
            try:
                expected = botocore_authorization(self.command, url, self.headers, body)
            except Exception as error:  # a malformed Authorization header
                expected = f"unreadable: {error}"
            received = self.headers.get("Authorization")
            seen.append((self.command, self.path, received == expected))
            if received != expected:
                self.reply(403, json.dumps({"message": "signature mismatch"}),
                           [("x-amzn-ErrorType", "InvalidSignatureException"), ("Content-Type", "application/json")])
                return
            forwarded = urllib.request.Request(target + self.path, data=body or None, method=self.command,
                                               headers={k: v for k, v in self.headers.items() if k.lower() != "host"})
            try:
                with urllib.request.urlopen(forwarded, timeout=10) as answer:
                    status, data, headers = answer.status, answer.read(), answer.headers.items()
            except urllib.error.HTTPError as answer:
                status, data, headers = answer.code, answer.read(), answer.headers.items()
            skip = {"content-length", "transfer-encoding", "connection", "server", "date"}
            self.reply(status, data, [(k, v) for k, v in headers if k.lower() not in skip])

    server, url = serve(Proxy)
    return server, url, seen


def scripted_stub():
    seen = []
    arn = "arn:aws:dsql:us-east-1:123456789012:cluster/"

    class Stub(QuietHandler):
        def do_GET(self):
            seen.append(self.path)
            ok = [("Content-Type", "application/json"), ("x-amzn-RequestId", "stub-req")]
            if self.path == "/cluster":
                self.reply(200, json.dumps({"clusters": [{"identifier": "aa1", "arn": arn + "aa1"},
                                                         {"identifier": "bb2", "arn": arn + "bb2"}],
                                            "nextToken": "page 2/="}), ok)
            elif self.path == "/cluster?next-token=page%202%2F%3D":
                self.reply(200, json.dumps({"clusters": [{"identifier": "cc3", "arn": arn + "cc3"}],
                                            "nextToken": ""}), ok)
            elif self.path == "/cluster/odd":
                self.reply(200, json.dumps({
                    "identifier": "odd", "arn": arn + "odd", "status": "REBALANCING", "endpoint": "",
                    "creationTime": 1.7000000005E9, "multiRegionProperties": {"witnessRegion": "us-west-2"},
                    "encryptionDetails": {"encryptionType": "AWS_OWNED_KMS_KEY", "encryptionStatus": "ROTATING"},
                    "tags": {"zeta": "1", "Alpha": "2", "beta": "3"}}), ok)
            elif self.path == "/cluster/multi":
                self.reply(200, json.dumps({
                    "identifier": "multi", "arn": arn + "multi", "status": "ACTIVE", "creationTime": 1700000000,
                    "deletionProtectionEnabled": True, "endpoint": "multi.dsql.us-east-1.on.aws",
                    "multiRegionProperties": {"witnessRegion": "us-west-2",
                                              "clusters": [arn + "multi", "arn:aws:dsql:us-east-2:123456789012:cluster/peer"]},
                    "encryptionDetails": {"encryptionType": "CUSTOMER_MANAGED_KMS_KEY", "encryptionStatus": "ENABLED",
                                          "kmsKeyArn": "arn:aws:kms:us-east-1:123456789012:key/k"}}), ok)
            elif self.path == "/cluster/slow":
                time.sleep(4)
                self.reply(200, json.dumps({"identifier": "slow", "arn": arn + "slow", "status": "ACTIVE"}), ok)
            elif self.path == "/cluster/echo":
                echoed = " ".join(f"{k}: {v}" for k, v in self.headers.items())
                self.reply(400, json.dumps({"message": "echo " + echoed}),
                           [("x-amzn-ErrorType", "ValidationException"), ("Content-Type", "application/json")])
            elif self.path == "/cluster/blocked":
                self.reply(403, b"<html><body>Request blocked by the network proxy</body></html>",
                           [("Content-Type", "text/html")])
            elif self.path == "/cluster/blank":
                self.reply(400, json.dumps({}), [("Content-Type", "application/json")])
            elif self.path == "/clusters/odd/vpc-endpoint-service-name":
                self.reply(200, json.dumps({"serviceName": "com.amazonaws.us-east-1.dsql-fnh4",
                                            "clusterVpcEndpoint": ""}), ok)
            else:
                self.reply(404, json.dumps({"message": "no route " + self.path}),
                           [("x-amzn-ErrorType", "ResourceNotFoundException")])

    server, url = serve(Stub)
    return server, url, seen


class Driver:
    def __init__(self, binary, home):
        self.binary = binary
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("AWS_") and k not in ("HOME",)}
        self.env.update({"HOME": home, "AWS_CONFIG_FILE": os.path.join(home, "config"),
                         "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "credentials")})

    def run(self, *args, env=None):
        full = dict(self.env)
        full.update(env or {})
        done = subprocess.run([self.binary, *args], env=full, capture_output=True, text=True, timeout=60)
        try:
            answer = json.loads(done.stdout, object_pairs_hook=OrderedDict)
        except json.JSONDecodeError:
            raise AssertionError(f"{args}: exit {done.returncode}, stdout {done.stdout!r}, stderr {done.stderr!r}")
        expected_exit = 1 if answer.get("error") is not None else 0
        check(done.returncode == expected_exit, f"{args}: exit {done.returncode} for {done.stdout.strip()}")
        return answer, done.stdout + done.stderr


def write_aws_files(home, stub_url):
    with open(os.path.join(home, "credentials"), "w") as f:
        for name in ("ctl", "general", "svc", "same", "fips", "dual", "both", "ignore"):
            f.write(f"[{name}]\naws_access_key_id = {ACCESS_KEY}\naws_secret_access_key = {SECRET_KEY}\n"
                    f"aws_session_token = {SESSION_TOKEN}\n")
    with open(os.path.join(home, "config"), "w") as f:
        f.write("[profile ctl]\nregion = us-east-1\n"
                # A general endpoint is for every service, never the control plane.
                "[profile general]\nregion = eu-west-1\nendpoint_url = http://127.0.0.1:9\n"
                f"[profile svc]\nregion = us-east-1\nendpoint_url = http://127.0.0.1:9\nservices = svc-s\n"
                f"[services svc-s]\ndsql =\n  endpoint_url = {stub_url}\nec2 =\n  endpoint_url = http://ec2.local:1\n"
                "[profile same]\nendpoint_url = http://127.0.0.1:9\nservices = same-s\n"
                "[services same-s]\ndsql =\n  endpoint_url = http://127.0.0.1:9\n"
                "[profile fips]\nuse_fips_endpoint = true\n"
                "[profile dual]\nuse_dualstack_endpoint = true\n"
                "[profile both]\nuse_fips_endpoint = TRUE\nuse_dualstack_endpoint = true\n"
                "[profile ignore]\nignore_configured_endpoint_urls = true\nservices = svc-s\n")


_PROVIDERS = {}


def botocore_url(service, region, fips=False, dual=False, endpoint=None):
    """Where botocore's endpoint rules send a request, or "error: TEXT"."""
    if service not in _PROVIDERS:
        loader = botocore.session.get_session().get_component("data_loader")
        _PROVIDERS[service] = EndpointProvider(loader.load_service_model(service, "endpoint-rule-set-1"),
                                               loader.load_data("partitions"))
    params = {"Region": region, "UseFIPS": fips}
    if service == "ec2":
        params["UseDualStack"] = dual
    if endpoint:
        params["Endpoint"] = endpoint
    try:
        return _PROVIDERS[service].resolve_endpoint(**params).url
    except Exception as error:  # the rules refuse the configuration
        return "error: " + str(error)


def check_moto(driver, moto, proxy_url, proxy_seen):
    dsql = boto3.client("dsql", region_name="us-east-1", endpoint_url=moto, aws_access_key_id="testing",
                        aws_secret_access_key="testing")
    created = dsql.create_cluster(deletionProtectionEnabled=True, tags={"team": "db", "App": "x", "app": "y"})
    ident = created["identifier"]
    reference = dsql.get_cluster(identifier=ident)
    through = {"AWS_ENDPOINT_URL_DSQL": proxy_url}

    details, _ = driver.run("get-cluster", "ctl", "us-east-1", ident, env=through)
    check(details.get("identifier") == ident, f"moto identifier {details}")
    check(details.get("arn") == reference["arn"], f"moto arn {details}")
    check(details.get("status") == reference["status"], f"moto status {details}")
    check(details.get("deletionProtection") is True, f"moto deletion protection {details}")
    check(list(details.get("tags", {}).items()) == [("App", "x"), ("app", "y"), ("team", "db")],
          f"moto tags in key order {details.get('tags')}")
    created_at = reference["creationTime"].astimezone(datetime.timezone.utc)
    check(details.get("createdAt", "")[:19] == created_at.strftime("%Y-%m-%dT%H:%M:%S")
          and details.get("createdAt", "").endswith("Z"), f"moto createdAt {details.get('createdAt')} vs {created_at}")
    check(details.get("endpoint") == reference.get("endpoint"), f"moto endpoint {details}")

    name, _ = driver.run("service-name", "ctl", "us-east-1", ident, env=through)
    expected_name = dsql.get_vpc_endpoint_service_name(identifier=ident)["serviceName"]
    check(name.get("serviceName") == expected_name, f"moto service name {name} vs {expected_name}")

    missing, text = driver.run("get-cluster", "ctl", "us-east-1", "nosuchcluster0000000000000", env=through)
    error = missing.get("error") or {}
    check(error.get("awsErrorCode") == "ResourceNotFoundException", f"missing code {missing}")
    check(error.get("httpStatus") == 404, f"missing status {missing}")
    check(bool(error.get("awsRequestId")), f"missing request id {missing}")
    check(error.get("resource") == "nosuchcluster0000000000000", f"missing resource {missing}")
    check(error.get("profile") == "ctl" and error.get("region") == "us-east-1", f"missing context {missing}")
    check(error.get("operation") == "GetCluster" and error.get("service") == "dsql", f"missing operation {missing}")
    check(SESSION_TOKEN not in text and SECRET_KEY not in text, "a secret reached the missing-cluster answer")

    # ListClusters: moto answers 500; the failure still carries the context.
    listed, _ = driver.run("list-clusters", "ctl", "us-east-1", env=through)
    check((listed.get("error") or {}).get("resource") == "us-east-1", f"moto list failure resource {listed}")

    check(len(proxy_seen) >= 4 and all(ok for _, _, ok in proxy_seen),
          f"every request's signature equals botocore's: {proxy_seen}")


def check_stub(driver, stub_url, stub_seen):
    at_stub = {"AWS_ENDPOINT_URL_DSQL": stub_url}
    first, _ = driver.run("list-clusters", "ctl", "us-east-1", env=at_stub)
    check([c["identifier"] for c in first.get("clusters", [])] == ["aa1", "bb2"], f"page 1 {first}")
    check(first.get("nextToken") == "page 2/=", f"page 1 token {first}")
    second, _ = driver.run("list-clusters", "ctl", "us-east-1", first.get("nextToken", ""), env=at_stub)
    check([c["arn"] for c in second.get("clusters", [])] == ["arn:aws:dsql:us-east-1:123456789012:cluster/cc3"],
          f"page 2 {second}")
    check(second.get("nextToken") == "", f"an empty next token is kept: {second}")
    check(stub_seen[:2] == ["/cluster", "/cluster?next-token=page%202%2F%3D"], f"list requests {stub_seen[:2]}")
    check(not any("max-results" in p for p in stub_seen), "no page size is ever sent")

    odd, _ = driver.run("get-cluster", "ctl", "us-east-1", "odd", env=at_stub)
    check(odd.get("endpoint") is None, f"an empty endpoint is none: {odd}")
    check(odd.get("status") == "REBALANCING", f"unknown status kept: {odd}")
    check(odd.get("multiRegion") == {"clusters": [], "witnessRegion": "us-west-2"}, f"multi-region without list {odd}")
    check(odd.get("encryption") == {"encryptionType": "AWS_OWNED_KMS_KEY", "encryptionStatus": "ROTATING",
                                    "kmsKeyArn": None}, f"encryption {odd}")
    check(list(odd.get("tags", {})) == ["Alpha", "beta", "zeta"], f"tags by key bytes {odd}")
    check(odd.get("createdAt") == "2023-11-14T22:13:20.500Z", f"fractional creation time {odd}")
    check(odd.get("deletionProtection") is False, f"deletion protection default {odd}")

    multi, _ = driver.run("get-cluster", "ctl", "us-east-1", "multi", env=at_stub)
    check(multi.get("multiRegion", {}).get("clusters") == ["arn:aws:dsql:us-east-1:123456789012:cluster/multi",
                                                           "arn:aws:dsql:us-east-2:123456789012:cluster/peer"],
          f"multi-region clusters as listed {multi}")
    check(multi.get("createdAt") == "2023-11-14T22:13:20Z", f"whole-second creation time {multi}")
    check(multi.get("encryption", {}).get("kmsKeyArn") == "arn:aws:kms:us-east-1:123456789012:key/k", f"kms {multi}")

    name, _ = driver.run("service-name", "ctl", "us-east-1", "odd", env=at_stub)
    check(name == {"serviceName": "com.amazonaws.us-east-1.dsql-fnh4", "clusterVpcEndpoint": None},
          f"empty cluster VPC endpoint is none: {name}")

    # The stub answers after 4 s: a call kept past the 1 s limit would bring details.
    late, _ = driver.run("describe", "ctl", "us-east-1", "slow", "1", env=at_stub)
    error = late.get("describeError") or {}
    check(late.get("details") is None, f"no details after the limit {late}")
    check(error.get("message") == "timed out after 1 s", f"time-out detail {late}")
    check(error.get("failureKind") == "timeout" and error.get("retryable") is True, f"time-out kind {late}")
    check(error.get("resource") == "slow" and error.get("region") == "us-east-1", f"time-out context {late}")

    described, _ = driver.run("describe", "ctl", "us-east-1", "multi", "10", env=at_stub)
    check(described.get("describeError") is None and described.get("details", {}).get("identifier") == "multi",
          f"describe success {described}")

    # A reply that names no error still says its HTTP status and its text.
    for path, status, text in (("blocked", 403, "Request blocked by the network proxy"), ("blank", 400, "{}")):
        answer, _ = driver.run("get-cluster", "ctl", "us-east-1", path, env=at_stub)
        message = (answer.get("error") or {}).get("message", "")
        check(f"HTTP {status}" in message and text in message, f"{path} reply: {answer}")
        check("failed with an AWS service error" not in (answer.get("error") or {}).get("userMessage", ""),
              f"{path} reply without its status: {answer}")

    echoed, text = driver.run("get-cluster", "ctl", "us-east-1", "echo", env=at_stub)
    check("echo" in (echoed.get("error") or {}).get("message", ""), f"echo reply {echoed}")
    for secret, what in ((SESSION_TOKEN, "session token"), (ACCESS_KEY, "access key id"), (SECRET_KEY, "secret key")):
        check(secret not in text, f"the {what} reached the AwsError")
    check("Signature=" in text and not any(len(part) >= 64 and all(c in "0123456789abcdef" for c in part[:64])
                                           for part in text.split("Signature=")[1:]),
          f"the signature reached the AwsError: {text}")

    # A user:password in the override is used for the call but never shown.
    creds_url = stub_url.replace("http://", "http://user:pa55word@")
    shown, _ = driver.run("endpoint", "ctl", "us-east-1", env={"AWS_ENDPOINT_URL_DSQL": creds_url})
    check(shown.get("url") == stub_url and shown.get("source") == "Environment", f"override without userinfo {shown}")
    via, _ = driver.run("get-cluster", "ctl", "us-east-1", "multi", env={"AWS_ENDPOINT_URL_DSQL": creds_url})
    check(via.get("identifier") == "multi", f"the override with userinfo is used {via}")

    # The services section of a profile reaches the client; its general endpoint never does.
    profile_dsql, _ = driver.run("get-cluster", "svc", "us-east-1", "multi")
    check(profile_dsql.get("identifier") == "multi", f"profile's DSQL endpoint used {profile_dsql}")


def check_endpoints(driver, stub_url):
    regions = ["us-east-1", "eu-west-1", "cn-north-1", "us-gov-west-1", "us-iso-east-1", "us-isob-east-1",
               "eu-isoe-west-1", "us-isof-south-1", "eusc-de-east-1"]
    for region in regions:
        for profile, fips, dual in (("ctl", False, False), ("fips", True, False), ("dual", False, True),
                                    ("both", True, True)):
            if not dual:
                shown, _ = driver.run("endpoint", profile, region)
                expected = botocore_url("dsql", region, fips)
                check(shown.get("url") == expected and shown.get("fips") == fips and shown.get("region") == region
                      and shown.get("source") is None, f"dsql {region} fips={fips}: {shown} vs {expected}")
            ec2, _ = driver.run("ec2-endpoint", profile, region)
            expected = botocore_url("ec2", region, fips, dual)
            check(ec2.get("url") == expected, f"ec2 {region} fips={fips} dual={dual}: {ec2} vs {expected}")

    # Overrides and refusals, against botocore where it has an answer.
    custom = "http://127.0.0.1:4566"
    for profile, fips, dual in (("fips", True, False), ("dual", False, True), ("both", True, True),
                                ("ctl", False, False)):
        ec2, _ = driver.run("ec2-endpoint", profile, "us-east-1", env={"AWS_ENDPOINT_URL_EC2": custom})
        expected = botocore_url("ec2", "us-east-1", fips, dual, endpoint=custom)
        got = ec2.get("url") or ("error: " + ec2.get("error", ""))
        check(got == expected if not expected.startswith("error") else expected.endswith(ec2.get("error", "?")),
              f"ec2 override fips={fips} dual={dual}: {ec2} vs {expected}")
    refused, _ = driver.run("endpoint", "fips", "us-east-1", env={"AWS_ENDPOINT_URL_DSQL": custom})
    expected = botocore_url("dsql", "us-east-1", True, endpoint=custom)
    check(refused.get("url") is None and expected.endswith(refused.get("error") or "?"),
          f"dsql FIPS with override {refused} vs {expected}")

    general, _ = driver.run("endpoint", "general", env={"AWS_ENDPOINT_URL": "http://127.0.0.1:9"})
    check(general.get("url") == "https://dsql.eu-west-1.api.aws" and general.get("source") is None
          and general.get("region") == "eu-west-1", f"general endpoints never apply {general}")
    ec2_general, _ = driver.run("ec2-endpoint", "general", "eu-west-1", env={"AWS_ENDPOINT_URL": "http://127.0.0.1:9"})
    check(ec2_general.get("url") == "https://ec2.eu-west-1.amazonaws.com", f"ec2 general never {ec2_general}")
    svc, _ = driver.run("endpoint", "svc", "us-east-1")
    check(svc.get("url") == stub_url and svc.get("source") == "Profile", f"profile DSQL endpoint {svc}")
    env_wins, _ = driver.run("endpoint", "svc", "us-east-1", env={"AWS_ENDPOINT_URL_DSQL": "http://127.0.0.1:7"})
    check(env_wins.get("url") == "http://127.0.0.1:7" and env_wins.get("source") == "Environment",
          f"environment wins {env_wins}")
    same, _ = driver.run("endpoint", "same", "us-east-1")
    check(same.get("source") is None and same.get("url") == "https://dsql.us-east-1.api.aws",
          f"a DSQL endpoint equal to the general one is no override {same}")
    for value, overridden in ((" True ", False), ("1", True)):
        shown, _ = driver.run("endpoint", "ctl", "us-east-1", env={"AWS_ENDPOINT_URL_DSQL": "http://127.0.0.1:7",
                                                                   "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS": value})
        check((shown.get("source") == "Environment") == overridden, f"ignore={value!r}: {shown}")
    ignored, _ = driver.run("endpoint", "ignore", "us-east-1")
    check(ignored.get("source") is None, f"profile ignore setting {ignored}")
    missing, _ = driver.run("ec2-endpoint", "ctl", "")
    check(missing == {"error": "Invalid Configuration: Missing Region"}, f"ec2 missing region {missing}")


def check_arns(driver):
    parsed, _ = driver.run("arn", " arn:aws-us-gov:dsql:us-gov-west-1:123456789012:cluster/abc1 ")
    check(parsed == {"partition": "aws-us-gov", "region": "us-gov-west-1", "account": "123456789012",
                     "clusterId": "abc1", "arn": "arn:aws-us-gov:dsql:us-gov-west-1:123456789012:cluster/abc1"},
          f"arn {parsed}")
    bad, _ = driver.run("arn", "arn:aws:dsql:cn-north-1:123456789012:cluster/abc")
    check(bad.get("error", "").startswith("Invalid cluster ARN "), f"arn of another partition {bad}")
    parts, _ = driver.run("arn-parts", "abc", "cn-north-1", "123456789012")
    check(parts.get("arn") == "arn:aws-cn:dsql:cn-north-1:123456789012:cluster/abc", f"arn-parts {parts}")
    upper, _ = driver.run("arn-parts", "ABC", "us-east-1", "123456789012")
    check(upper.get("error", "").startswith("Cannot build an Aurora DSQL cluster ARN: Invalid cluster ARN "),
          f"arn-parts upper case {upper}")


def main():
    binary = sys.argv[1]
    state = os.environ.get("CORVABEL_MOTO_STATE_DIR")
    if not state:
        print("CORVABEL_MOTO_STATE_DIR is not set (run through ctest)", file=sys.stderr)
        return 1
    with open(os.path.join(state, "endpoint")) as f:
        moto = f.read().strip()
    proxy, proxy_url, proxy_seen = sigv4_proxy(moto)
    stub, stub_url, stub_seen = scripted_stub()
    with tempfile.TemporaryDirectory() as home:
        write_aws_files(home, stub_url)
        driver = Driver(binary, home)
        for step in (lambda: check_arns(driver), lambda: check_moto(driver, moto, proxy_url, proxy_seen),
                     lambda: check_stub(driver, stub_url, stub_seen), lambda: check_endpoints(driver, stub_url)):
            try:
                step()
            except Exception:
                FAILURES.append(traceback.format_exc())
                print(traceback.format_exc(), file=sys.stderr)
    proxy.shutdown()
    stub.shutdown()
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", file=sys.stderr)
        return 1
    print("dsql-control: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
