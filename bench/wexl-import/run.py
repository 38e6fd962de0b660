#!/usr/bin/env python3
"""Request-document import benchmark: one stub DynamoDB on loopback answers
DescribeTable and BatchWriteItem, each after a fixed latency. `wexl-import run`
imports ITEMS items from a JSON Lines file (chunkSize 25, concurrency 8; timed
from start to its answer, the checking and spooling included), then boto3's
batch writer writes the same items from 8 threads; both wall times are
printed beside the ideal, batches x latency / 8.

Usage: run.py WEXL_IMPORT [ITEMS] [LATENCY_MS]
(run.py --serve LATENCY_MS is the stub itself.)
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

TABLE_ARN = "arn:aws:dynamodb:us-east-1:123456789012:table/bench"


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.written = 0


def serve(counters, latency):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Head and body leave in two writes; with Nagle's algorithm the body
        # would wait for the client's delayed acknowledgement.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_GET(self):
            with counters.lock:
                out = json.dumps({"requests": counters.requests, "written": counters.written}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
            operation = self.headers.get("X-Amz-Target", "").split(".")[-1]
            with counters.lock:
                counters.requests += 1
            time.sleep(latency)
            if operation == "DescribeTable":
                reply = {"Table": {"TableName": "bench", "TableStatus": "ACTIVE", "ItemCount": 0,
                                   "TableSizeBytes": 0, "TableArn": TABLE_ARN,
                                   "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
                                   "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
                                   "BillingModeSummary": {"BillingMode": "PAY_PER_REQUEST"}}}
            elif operation == "BatchWriteItem":
                with counters.lock:
                    counters.written += sum(len(v) for v in body["RequestItems"].values())
                reply = {"UnprocessedItems": {}}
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


def items_of(count):
    return [{"pk": "item-%06d" % i, "n": i, "name": "name %d" % i} for i in range(count)]


def run_ours(driver, endpoint, scratch, items):
    path = os.path.join(scratch, "items.jsonl")
    with open(path, "w") as f:
        for item in items:
            f.write(json.dumps(item) + "\n")
    operation = {"kind": "dynamodb.import",
                 "fields": {"tableArn": TABLE_ARN, "chunkSize": 25, "concurrency": 8,
                            "source": {"type": "file", "path": path}}}
    env = dict(os.environ, AWS_ACCESS_KEY_ID="AKIDBENCH", AWS_SECRET_ACCESS_KEY="bench")
    started = time.monotonic()
    done = subprocess.run([driver, "run", "--endpoint", endpoint, json.dumps(operation)],
                          capture_output=True, text=True, env=env)
    elapsed = time.monotonic() - started
    lines = done.stdout.splitlines()
    answer = json.loads(lines[0]) if lines else {"ok": False, "stderr": done.stderr}
    return elapsed, answer


def run_boto3(endpoint, items):
    import boto3
    from botocore.config import Config

    resource = boto3.resource("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                              aws_access_key_id="AKIDBENCH", aws_secret_access_key="bench",
                              config=Config(max_pool_connections=8, retries={"mode": "standard"}))
    shards = [items[i::8] for i in range(8)]

    def shard_writer(shard):
        with resource.Table("bench").batch_writer() as batch:
            for item in shard:
                batch.put_item(Item=item)

    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(shard_writer, shards))
    return time.monotonic() - started


def run_floor(endpoint, batches):
    """The stub's own floor: 8 keep-alive connections sending prepared
    BatchWriteItem bodies back to back, no client library in between."""
    import http.client
    import urllib.parse

    target = urllib.parse.urlsplit(endpoint)
    body = json.dumps({"RequestItems": {"bench": [{"PutRequest": {"Item": {"pk": {"S": "x%d" % i}}}}
                                                  for i in range(25)]}})
    headers = {"Content-Type": "application/x-amz-json-1.0", "X-Amz-Target": "DynamoDB_20120810.BatchWriteItem"}

    def lane(count):
        conn = http.client.HTTPConnection(target.hostname, target.port)
        for _ in range(count):
            conn.request("POST", "/", body=body, headers=headers)
            conn.getresponse().read()
        conn.close()

    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(lane, [batches // 8 + (1 if i < batches % 8 else 0) for i in range(8)]))
    return time.monotonic() - started


def stats(endpoint):
    with urllib.request.urlopen(endpoint + "/stats") as answer:
        return json.loads(answer.read())


def main():
    if sys.argv[1] == "--serve":
        server = serve(Counters(), int(sys.argv[2]) / 1000.0)
        print(server.server_address[1], flush=True)
        sys.stdin.read()  # until the driver closes it
        return

    driver = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    latency_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    items = items_of(count)

    # The stub runs in a process of its own, so that neither client shares
    # an interpreter with it.
    stub = subprocess.Popen([sys.executable, __file__, "--serve", str(latency_ms)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    endpoint = "http://127.0.0.1:%s" % stub.stdout.readline().strip()
    batches = -(-count // 25)
    ideal = batches * latency_ms / 1000.0 / 8
    print("%d items, %d ms a request: %d BatchWriteItem requests, ideal %.2f s" % (count, latency_ms, batches, ideal))

    with tempfile.TemporaryDirectory() as scratch:
        before = stats(endpoint)
        ours, answer = run_ours(driver, endpoint, scratch, items)
        after = stats(endpoint)
        if not answer.get("ok"):
            print("wexl-import run failed: %s" % json.dumps(answer))
            stub.stdin.close()
            stub.wait()
            return
        imported = answer["result"]["value"]["importedCount"]["value"]
        print("wexl-import run: %.2f s (%.2fx ideal), %d requests, %d items written, %s imported"
              % (ours, ours / ideal, after["requests"] - before["requests"], after["written"] - before["written"],
                 imported))
    try:
        before = stats(endpoint)
        theirs = run_boto3(endpoint, items)
        after = stats(endpoint)
        print("boto3 batch writer, 8 threads: %.2f s (%.2fx ideal), %d requests, %d items written"
              % (theirs, theirs / ideal, after["requests"] - before["requests"], after["written"] - before["written"]))
        print("ours / boto3: %.2f" % (ours / theirs))
        floor = run_floor(endpoint, batches)
        print("stub floor (raw HTTP, 8 connections): %.2f s (%.2fx ideal); ours / floor: %.2f"
              % (floor, floor / ideal, ours / floor))
    except ImportError:
        print("boto3: not measured (python3 with boto3 needed)")
    stub.stdin.close()
    stub.wait()


if __name__ == "__main__":
    main()
