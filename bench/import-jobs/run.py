#!/usr/bin/env python3
"""Import job benchmark: one stub DynamoDB on loopback answers DescribeTable
and BatchWriteItem, each after a fixed latency. corvabel-ipc imports ITEMS
editor items with start_table_import (timed from the command to the job's
"completed" event), then boto3's batch writer writes the same items from 8
threads; both wall times are printed beside the ideal, batches x latency / 8.

Usage: run.py CORVABEL_IPC [ITEMS] [LATENCY_MS]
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


def run_ours(ipc, endpoint, scratch, items):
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

    def send(request):
        tool.stdin.write(json.dumps(request) + "\n")
        tool.stdin.flush()

    def until(test):
        for line in tool.stdout:
            if test(line):
                return json.loads(line)
        return None

    # Start-up is done once the first answer is out; only the import is timed.
    send({"cmd": "get_app_state", "id": 1})
    until(lambda line: line.startswith('{"id":1,'))
    request = {"destination": {"profileName": "bench", "tableArn": TABLE_ARN},
               "source": {"type": "editor", "json": json.dumps(items)}, "conflictMode": "overwrite"}
    started = time.monotonic()
    send({"cmd": "start_table_import", "id": 2, "args": {"request": request}})
    reply = until(lambda line: line.startswith('{"id":2,'))
    answered = time.monotonic() - started
    if not reply or not reply.get("ok"):
        tool.stdin.close()
        tool.wait()
        return None, reply
    done = until(lambda line: '"import_job_updated"' in line and
                 any('"status":"%s"' % s in line for s in ("completed", "failed", "cancelled")))
    elapsed = time.monotonic() - started
    tool.stdin.close()
    tool.wait()
    print("start_table_import answered after %.2f s (the source read and checked)" % answered)
    return elapsed, done and done["payload"]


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


def stats(endpoint):
    with urllib.request.urlopen(endpoint + "/stats") as answer:
        return json.loads(answer.read())


def main():
    if sys.argv[1] == "--serve":
        server = serve(Counters(), int(sys.argv[2]) / 1000.0)
        print(server.server_address[1], flush=True)
        sys.stdin.read()  # until the driver closes it
        return

    ipc = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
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
        ours, final = run_ours(ipc, endpoint, scratch, items)
        after = stats(endpoint)
        if ours is None:
            print("corvabel import job: refused: %s" % json.dumps(final))
            stub.stdin.close()
            stub.wait()
            return
        print("corvabel import job: %.2f s (%.2fx ideal), %d requests, %d items written, final %s, %s written"
              % (ours, ours / ideal, after["requests"] - before["requests"], after["written"] - before["written"],
                 final and final.get("status"), final and final.get("writtenItems")))
    try:
        before = stats(endpoint)
        theirs = run_boto3(endpoint, items)
        after = stats(endpoint)
        print("boto3 batch writer, 8 threads: %.2f s (%.2fx ideal), %d requests, %d items written"
              % (theirs, theirs / ideal, after["requests"] - before["requests"], after["written"] - before["written"]))
        print("ours / boto3: %.2f" % (ours / theirs))
    except ImportError:
        print("boto3: not measured (python3 with boto3 needed)")
    stub.stdin.close()
    stub.wait()


if __name__ == "__main__":
    main()
