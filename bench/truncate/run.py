#!/usr/bin/env python3
"""Truncate benchmark: one stub DynamoDB on loopback answers DescribeTable,
key-only Scan pages (1,000 keys, per segment) and BatchWriteItem, each after
a fixed latency. The direct truncate of corvabel-ipc empties the table, then
boto3 does the same requests with 8 threads; both wall times are printed
beside the ideal, requests x latency / 8.

Usage: run.py CORVABEL_IPC [KEYS] [SEGMENTS] [LATENCY_MS]
(run.py --serve KEYS SEGMENTS LATENCY_MS is the stub itself.)
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = 1000


class Table:
    """Keys per segment; a Scan page is the next PAGE keys after the start key."""

    def __init__(self, keys, segments):
        self.segments = segments
        self.per_segment = [keys // segments + (1 if s < keys % segments else 0) for s in range(segments)]
        self.lock = threading.Lock()
        self.requests = 0
        self.deleted = 0

    def describe(self):
        total = sum(self.per_segment)
        # Sized so that the plan gives the wanted number of segments.
        size = self.segments * 128 * 1024 * 1024
        return {"Table": {"TableName": "bench", "TableStatus": "ACTIVE", "ItemCount": total,
                          "TableSizeBytes": size,
                          "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
                          "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
                          "BillingModeSummary": {"BillingMode": "PAY_PER_REQUEST"}}}

    def scan(self, body):
        segment = body.get("Segment", 0)
        start = 0
        if "ExclusiveStartKey" in body:
            start = int(body["ExclusiveStartKey"]["pk"]["S"].split("-")[1]) + 1
        end = min(self.per_segment[segment], start + body.get("Limit", PAGE))
        items = [{"pk": {"S": "k%d-%d" % (segment, i)}} for i in range(start, end)]
        page = {"Items": items, "Count": len(items), "ScannedCount": len(items)}
        if end < self.per_segment[segment]:
            page["LastEvaluatedKey"] = {"pk": {"S": "k%d-%d" % (segment, end - 1)}}
        return page

    def batch_write(self, body):
        with self.lock:
            self.deleted += sum(len(v) for v in body["RequestItems"].values())
        return {"UnprocessedItems": {}}


def serve(table, latency):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Head and body leave in two writes; with Nagle's algorithm the body
        # would wait for the client's delayed acknowledgement.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_GET(self):
            out = json.dumps({"requests": table.requests, "deleted": table.deleted}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
            operation = self.headers.get("X-Amz-Target", "").split(".")[-1]
            with table.lock:
                table.requests += 1
            time.sleep(latency)
            if operation == "DescribeTable":
                reply = table.describe()
            elif operation == "Scan":
                reply = table.scan(body)
            elif operation == "BatchWriteItem":
                reply = table.batch_write(body)
            else:
                reply = {}
            out = json.dumps(reply).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/x-amz-json-1.0")
            self.send_header("x-amzn-RequestId", "bench")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run_ours(ipc, endpoint, scratch):
    home = os.path.join(scratch, "home")
    os.makedirs(os.path.join(home, ".aws"), exist_ok=True)
    with open(os.path.join(home, ".aws", "credentials"), "w") as f:
        f.write("[bench]\naws_access_key_id = AKIDBENCH\naws_secret_access_key = bench\n")
    with open(os.path.join(home, ".aws", "config"), "w") as f:
        f.write("[profile bench]\nregion = us-east-1\n")
    env = {"HOME": home, "QOVA_APP_DATA_DIR": os.path.join(scratch, "data"), "AWS_ENDPOINT_URL": endpoint,
           "PATH": "/usr/bin:/bin"}
    tool = subprocess.Popen([ipc], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, text=True, bufsize=1)

    def ask(request):
        tool.stdin.write(json.dumps(request) + "\n")
        tool.stdin.flush()
        prefix = '{"id":%d,' % request["id"]
        for line in tool.stdout:
            if line.startswith(prefix):
                return json.loads(line)
        return None

    # Start-up is done once the first answer is out; only the truncate is timed.
    ask({"cmd": "get_app_state", "id": 1})
    started = time.monotonic()
    reply = ask({"cmd": "truncate_dynamo_table", "id": 2, "args": {
        "profileName": "bench", "tableArn": "arn:aws:dynamodb:us-east-1:123456789012:table/bench"}})
    elapsed = time.monotonic() - started
    tool.stdin.close()
    tool.wait()
    return elapsed, reply


def run_boto3(endpoint, segments):
    import boto3
    from botocore.config import Config

    client = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id="AKIDBENCH", aws_secret_access_key="bench",
                          config=Config(max_pool_connections=8, retries={"mode": "standard"}))

    def segment_worker(segment):
        start = None
        while True:
            args = {"TableName": "bench", "Limit": PAGE, "Segment": segment, "TotalSegments": segments,
                    "ProjectionExpression": "#pk", "ExpressionAttributeNames": {"#pk": "pk"}}
            if start:
                args["ExclusiveStartKey"] = start
            page = client.scan(**args)
            keys = [{"pk": item["pk"]} for item in page.get("Items", [])]
            for i in range(0, len(keys), 25):
                client.batch_write_item(RequestItems={
                    "bench": [{"DeleteRequest": {"Key": key}} for key in keys[i:i + 25]]})
            start = page.get("LastEvaluatedKey")
            if not start:
                return

    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(segment_worker, range(segments)))
    return time.monotonic() - started


def stats(endpoint):
    with urllib.request.urlopen(endpoint + "/stats") as answer:
        return json.loads(answer.read())


def main():
    if sys.argv[1] == "--serve":
        table = Table(int(sys.argv[2]), int(sys.argv[3]))
        server = serve(table, int(sys.argv[4]) / 1000.0)
        print(server.server_address[1], flush=True)
        sys.stdin.read()  # until the driver closes it
        return

    ipc = sys.argv[1]
    keys = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    segments = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    latency_ms = int(sys.argv[4]) if len(sys.argv) > 4 else 10

    # The stub runs in a process of its own, so that neither client shares
    # an interpreter with it.
    stub = subprocess.Popen([sys.executable, __file__, "--serve", str(keys), str(segments), str(latency_ms)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    endpoint = "http://127.0.0.1:%s" % stub.stdout.readline().strip()
    table = Table(keys, segments)
    scans = sum(max(1, -(-n // PAGE)) for n in table.per_segment)
    batches = sum(-(-min(PAGE, n - p) // 25) for n in table.per_segment for p in range(0, n, PAGE))
    ideal = (scans + batches) * latency_ms / 1000.0 / 8
    print("%d keys, %d segments, %d ms a request: %d Scan + %d BatchWriteItem requests, ideal %.2f s"
          % (keys, segments, latency_ms, scans, batches, ideal))

    with tempfile.TemporaryDirectory() as scratch:
        before = stats(endpoint)["requests"]
        ours, reply = run_ours(ipc, endpoint, scratch)
        print("corvabel direct truncate: %.2f s (%.2fx ideal), %d requests, reply %s"
              % (ours, ours / ideal, stats(endpoint)["requests"] - before,
                 json.dumps(reply and reply.get("reply"))))
    try:
        before = stats(endpoint)["requests"]
        theirs = run_boto3(endpoint, segments)
        print("boto3, 8 threads:         %.2f s (%.2fx ideal), %d requests"
              % (theirs, theirs / ideal, stats(endpoint)["requests"] - before))
        print("ours / boto3: %.2f" % (ours / theirs))
    except ImportError:
        print("boto3: not measured (python3 with boto3 needed)")
    stub.stdin.close()
    stub.wait()


if __name__ == "__main__":
    main()
