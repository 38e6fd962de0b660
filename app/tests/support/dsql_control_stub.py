#!/usr/bin/env python3
"""A loopback Aurora DSQL control plane (ListClusters and GetCluster), for the
discovery tests and the discovery benchmark; moto_server has no ListClusters.

Usage: dsql_control_stub.py [--latency-ms N] [--pages P --per-page K]
                             [--ec2-log PATH --secret-key KEY]

Prints the port it listens on as one line, then serves until its standard
input closes. The region of a call is read from the credential scope of its
Authorization header; clients reach the stub through AWS_ENDPOINT_URL_DSQL.

Without --pages, each region answers as the discovery tests need:

- us-east-1: the first listing is "alpha", "bravo" (page 1, token "p2") and
  "charlie" (page 2); GetCluster of "bravo" always answers 500. Later
  listings answer no clusters and the token "again", then "again" once more
  (a listing that would never end).
- us-west-2: the first listing is "whiskey" and a cluster with an unreadable
  ARN; later listings are empty and complete.
- eu-west-1: ListClusters answers 403 AccessDeniedException.
- ap-southeast-2: ListClusters answers after 20 seconds.

With --pages, every region lists P pages of K clusters, and each cluster is
ACTIVE. --latency-ms holds every answer back that long.

GetVpcEndpointServiceName of cluster X answers the service
"com.amazonaws.vpce.REGION.vpce-svc-X" and an empty cluster VPC endpoint.
The EC2 DescribeVpcEndpoints form POST (any path) answers, by service:

- "...vpce-svc-linked": two pages (the second asked for with "tok-2") of
  endpoints in several states and letter cases, with wildcard, padded and
  repeated names;
- "...vpce-svc-denied": 403 with a body that is not XML;
- "...vpce-svc-echo": 400 with an EC2 error whose message repeats the
  request's Authorization header;
- with --pages (the benchmark), "tok-N" pages of --per-page endpoints each.

Each EC2 request is logged to --ec2-log as a JSON line: the body, its
Authorization and x-amz-date, and the Authorization botocore's SigV4Auth
gives the same request with the access key of the request and --secret-key.
"""
import argparse
import functools
import json
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ACCOUNT = "123456789012"
SLOW_SECONDS = 20

parser = argparse.ArgumentParser()
parser.add_argument("--latency-ms", type=int, default=0)
parser.add_argument("--pages", type=int, default=0)
parser.add_argument("--per-page", type=int, default=0)
parser.add_argument("--ec2-log", default="")
parser.add_argument("--secret-key", default="")
options = parser.parse_args()

lock = threading.Lock()
listings = {}  # region -> number of first pages asked for


def arn(region, identifier):
    return f"arn:aws:dsql:{region}:{ACCOUNT}:cluster/{identifier}"


def summary(region, identifier):
    return {"identifier": identifier, "arn": arn(region, identifier)}


def details(region, identifier):
    return {
        "identifier": identifier,
        "arn": arn(region, identifier),
        "status": "ACTIVE",
        "creationTime": 1767225600.5,
        "deletionProtectionEnabled": True,
        "tags": {"zone": "b", "app": "orders", "Team": "db"},
        "encryptionDetails": {"encryptionType": "AWS_OWNED_KMS_KEY", "encryptionStatus": "ENABLED"},
    }


def scripted_page(region, token):
    """(status, body) of a ListClusters page of the tests' regions."""
    if region == "eu-west-1":
        return 403, {"__type": "AccessDeniedException", "message": "User is not authorized to perform dsql:ListClusters"}
    if region == "ap-southeast-2":
        time.sleep(SLOW_SECONDS)
        return 200, {"clusters": []}
    if token is None:
        with lock:
            listings[region] = listings.get(region, 0) + 1
            first = listings[region] == 1
    else:
        first = token == "p2"
    if region == "us-east-1":
        if not first:
            return 200, {"clusters": [], "nextToken": "again"}
        if token is None:
            return 200, {"clusters": [summary(region, "alpha"), summary(region, "bravo")], "nextToken": "p2"}
        return 200, {"clusters": [summary(region, "charlie")]}
    if region == "us-west-2" and first:
        return 200, {"clusters": [summary(region, "whiskey"), {"identifier": "broken", "arn": "not-an-arn"}]}
    return 200, {"clusters": []}


def bench_page(region, token):
    page = int(token) if token else 0
    clusters = [summary(region, f"c{page:03d}x{i:03d}") for i in range(options.per_page)]
    body = {"clusters": clusters}
    if page + 1 < options.pages:
        body["nextToken"] = str(page + 1)
    return 200, body


def endpoint_item(endpoint_id, state, names):
    entries = "".join(f"<item><dnsName>{name}</dnsName><hostedZoneId>Z1</hostedZoneId></item>" for name in names)
    return (f"<item><vpcEndpointId>{endpoint_id}</vpcEndpointId><vpcId>vpc-1</vpcId><state>{state}</state>"
            f"<privateDnsEnabled>false</privateDnsEnabled><dnsEntrySet>{entries}</dnsEntrySet></item>")


def endpoints_document(items, token):
    next_token = f"<nextToken>{token}</nextToken>" if token else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<DescribeVpcEndpointsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">'
            f"<requestId>ec2-request</requestId><vpcEndpointSet>{''.join(items)}</vpcEndpointSet>{next_token}"
            "</DescribeVpcEndpointsResponse>")


def linked_page(token):
    if token is None:
        return endpoints_document([
            endpoint_item("vpce-1", "Available", ["  vpce-1.dsql.example.com ", "*.vpce-1.dsql.example.com",
                                                  "VPCE-1.dsql.example.com"]),
            endpoint_item("vpce-2", "pending", ["vpce-2.dsql.example.com"]),
        ], "tok-2")
    return endpoints_document([endpoint_item("vpce-3", "available", ["vpce-3.dsql.example.com"])], None)


@functools.lru_cache(maxsize=None)
def bench_endpoints(token):
    page = int(token.split("-")[1]) if token else 0
    items = [endpoint_item(f"vpce-{page}-{i}", "available", [f"vpce-{page}-{i}.dsql.example.com",
                                                             f"vpce-{page}-{i}-az.dsql.example.com"])
             for i in range(options.per_page)]
    return endpoints_document(items, f"tok-{page + 1}" if page + 1 < options.pages else None)


def botocore_authorization(method, url, headers, body):
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    found = re.search(r"Credential=([^/]+)/\d{8}/([^/]+)/", headers.get("Authorization", ""))
    if not found:
        return None
    signed = {"content-type": headers.get("Content-Type", ""), "x-amz-date": headers.get("x-amz-date", "")}
    if headers.get("x-amz-security-token"):
        signed["x-amz-security-token"] = headers["x-amz-security-token"]
    request = AWSRequest(method=method, url=url, data=body, headers=signed)
    auth = SigV4Auth(Credentials(found.group(1), options.secret_key, headers.get("x-amz-security-token")), "ec2",
                     found.group(2))
    request.context["timestamp"] = signed["x-amz-date"]
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    return (f"AWS4-HMAC-SHA256 Credential={auth.scope(request)}, "
            f"SignedHeaders={auth.signed_headers(auth.headers_to_sign(request))}, Signature={signature}")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body leave at once

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("x-amzn-RequestId", "stub-request")
        if status >= 400 and "__type" in body:
            self.send_header("x-amzn-ErrorType", body["__type"])
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def region(self):
        found = re.search(r"Credential=[^/]+/\d{8}/([^/]+)/", self.headers.get("Authorization", ""))
        return found.group(1) if found else "us-east-1"

    def do_GET(self):
        if options.latency_ms:
            time.sleep(options.latency_ms / 1000.0)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        region = self.region()
        token = query.get("next-token", [None])[0]
        if url.path == "/cluster":
            status, body = bench_page(region, token) if options.pages else scripted_page(region, token)
            self.answer(status, body)
            return
        named = re.fullmatch(r"/clusters/([^/]+)/vpc-endpoint-service-name", url.path)
        if named:
            identifier = urllib.parse.unquote(named.group(1))
            self.answer(200, {"serviceName": f"com.amazonaws.vpce.{region}.vpce-svc-{identifier}",
                              "clusterVpcEndpoint": ""})
            return
        found = re.fullmatch(r"/cluster/([^/]+)", url.path)
        if not found:
            self.answer(404, {"__type": "UnknownOperationException", "message": "unknown path"})
            return
        identifier = urllib.parse.unquote(found.group(1))
        if identifier == "bravo" and not options.pages:
            self.answer(500, {"__type": "InternalServerException", "message": "GetCluster failed"})
            return
        self.answer(200, details(region, identifier))


    def do_POST(self):
        if options.latency_ms:
            time.sleep(options.latency_ms / 1000.0)
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        form = urllib.parse.parse_qs(body)
        service = form.get("Filter.1.Value.1", [""])[0]
        token = form.get("NextToken", [None])[0]
        if options.ec2_log:
            host = self.headers.get("Host", "")
            entry = {"body": body, "authorization": self.headers.get("Authorization"),
                     "xAmzDate": self.headers.get("x-amz-date"),
                     "botocore": botocore_authorization("POST", f"http://{host}{self.path}", self.headers, body)}
            with lock, open(options.ec2_log, "a") as log:
                log.write(json.dumps(entry) + "\n")
        if service.endswith("vpce-svc-echo"):
            echoed = f"You sent {self.headers.get('Authorization')}".replace("&", "&amp;").replace("<", "&lt;")
            self.answer_text(400, "text/xml", f"<Response><Errors><Error><Code>InvalidParameterValue</Code>"
                                              f"<Message>{echoed}</Message></Error></Errors>"
                                              f"<RequestID>echo-request</RequestID></Response>")
            return
        if service.endswith("vpce-svc-denied"):
            self.answer_text(403, "text/plain", "Forbidden")
            return
        document = bench_endpoints(token) if options.pages else linked_page(token)
        self.answer_text(200, "text/xml;charset=UTF-8", document)

    def answer_text(self, status, content_type, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("x-amzn-RequestId", "ec2-request")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
