#!/usr/bin/env python3
"""A loopback Athena endpoint in front of moto_server, for discovery tests.

Usage: athena_proxy.py MOTO_ENDPOINT REGION. Seeds moto (the AwsDataCatalog
catalogue and workgroup "wg1" with an output location), prints the port it
listens on, and serves until its standard input closes. It forwards every
call to moto except what moto cannot answer or the test needs otherwise:

- ListDatabases also lists "restricted"; ListTableMetadata answers "default"
  in two pages and "restricted" with AccessDeniedException;
- ListWorkGroups also lists "wg-gone", whose GetWorkGroup answers no
  workgroup.

From the second ListDataCatalogs on (a later discovery) "default" holds one
table and neither "wg1" nor "wg-gone" is listed.

With a third argument "repeat-token", GetQueryResults answers every page
with no rows and the same next token (a reply that would never end paging).
With "echo-failure", every GetQueryExecution answers the query as FAILED,
its StateChangeReason and AthenaError quoting the request (its headers and
body) as an endpoint that echoes would. With "throttle-results", the first
three GetQueryResults are refused with ThrottlingException (a client's
every attempt at the first read), the later ones reach moto.
"""
import json
import sys
import threading
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import boto3

MOTO, REGION = sys.argv[1], sys.argv[2]
MODE = sys.argv[3] if len(sys.argv) > 3 else ""
REPEAT_TOKEN = MODE == "repeat-token"
ECHO_FAILURE = MODE == "echo-failure"
THROTTLE_RESULTS = MODE == "throttle-results"
lock = threading.Lock()
catalog_listings = 0
results_throttled = 0


def seed():
    athena = boto3.client("athena", endpoint_url=MOTO, region_name=REGION,
                          aws_access_key_id="seed", aws_secret_access_key="seed")
    names = [c["CatalogName"] for c in athena.list_data_catalogs()["DataCatalogsSummary"]]
    if "AwsDataCatalog" not in names:
        athena.create_data_catalog(Name="AwsDataCatalog", Type="GLUE")
    if "wg1" not in [w["Name"] for w in athena.list_work_groups()["WorkGroups"]]:
        athena.create_work_group(
            Name="wg1", Configuration={"ResultConfiguration": {"OutputLocation": "s3://bucket-a/results/2024/"}})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/x-amz-json-1.1")
        self.send_header("x-amzn-RequestId", "proxy")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def forward(self, body):
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "content-length", "connection")}
        request = urllib.request.Request(MOTO + self.path, data=body, headers=headers, method=self.command)
        try:
            with urllib.request.urlopen(request) as reply:
                return reply.status, reply.read(), reply.headers
        except urllib.error.HTTPError as error:
            return error.code, error.read(), error.headers

    def relay(self, status, data, headers):
        self.send_response(status)
        for key, value in headers.items():
            if key.lower() not in ("content-length", "connection", "transfer-encoding", "server", "date"):
                self.send_header(key, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        global catalog_listings, results_throttled
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        target = self.headers.get("X-Amz-Target", "").split(".")[-1]
        request = json.loads(body) if target else {}
        if target == "ListDataCatalogs":
            with lock:
                catalog_listings += 1
        later = catalog_listings > 1
        if target == "ListTableMetadata":
            if request.get("DatabaseName") == "restricted":
                return self.answer(400, {"__type": "AccessDeniedException", "Message": "no access to restricted"})
            orders = {"Name": "orders", "TableType": "EXTERNAL_TABLE",
                      "Columns": [{"Name": "id", "Type": "string"}, {"Name": "note"}]}
            if later:
                return self.answer(200, {"TableMetadataList": [orders]})
            if "NextToken" not in request:
                return self.answer(200, {"TableMetadataList": [orders], "NextToken": "page-2"})
            return self.answer(200, {"TableMetadataList": [
                {"Name": "events", "TableType": "EXTERNAL_TABLE", "Columns": [{"Name": "at", "Type": "timestamp"}]}]})
        if target == "GetQueryResults" and THROTTLE_RESULTS:
            with lock:
                throttle = results_throttled < 3
                results_throttled += throttle
            if throttle:
                return self.answer(400, {"__type": "ThrottlingException", "Message": "Rate exceeded"})
        if target == "GetQueryResults" and REPEAT_TOKEN:
            return self.answer(200, {"ResultSet": {"Rows": [], "ResultSetMetadata": {
                "ColumnInfo": [{"Name": "a", "Label": "a", "Type": "varchar"}]}}, "NextToken": "again"})
        if target == "GetWorkGroup" and request.get("WorkGroup") == "wg-gone":
            return self.answer(200, {})
        status, data, headers = self.forward(body)
        if status == 200 and target == "GetQueryExecution" and ECHO_FAILURE:
            echoed = "".join(f"{k}: {v}\r\n" for k, v in self.headers.items()) + "\r\n" + body.decode()
            execution = json.loads(data)["QueryExecution"]
            execution["Status"] = dict(execution.get("Status", {}), State="FAILED",
                                       StateChangeReason="Query rejected: " + echoed,
                                       AthenaError={"ErrorCategory": 2, "ErrorMessage": echoed})
            return self.answer(200, {"QueryExecution": execution})
        if status == 200 and target == "ListDatabases":
            listed = json.loads(data)
            listed["DatabaseList"].append({"Name": "restricted"})
            data = json.dumps(listed).encode()
        if status == 200 and target == "ListWorkGroups":
            listed = json.loads(data)
            if later:
                listed["WorkGroups"] = [w for w in listed["WorkGroups"] if w["Name"] != "wg1"]
            else:
                listed["WorkGroups"].append({"Name": "wg-gone", "State": "ENABLED"})
            data = json.dumps(listed).encode()
        self.relay(status, data, headers)


def main():
    seed()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
