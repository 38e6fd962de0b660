#!/usr/bin/env python3
"""Table copy benchmark: one stub DynamoDB on loopback holds a source table
"src" of ITEMS generated items and a destination table "dst"; it answers
DescribeTable, Scan (segments honoured, PAGE items a page) and BatchWriteItem,
each after a fixed latency. corvabel-ipc copies src into dst with
start_table_import (timed from the command to the job's "completed" event),
then boto3 does the same with 8 threads, each scanning one of 8 segments
into its own batch writer. Both wall times are printed with their ratio.

Usage: run.py CORVABEL_IPC [ITEMS] [LATENCY_MS] [PAGE]
(run.py --serve ITEMS LATENCY_MS PAGE is the stub itself.)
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

REGION = "us-east-1"
ARN = "arn:aws:dynamodb:%s:123456789012:table/%%s" % REGION


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.scans = 0
        self.written = 0


def item_of(i):
    return {"pk": {"S": "item-%06d" % i}, "n": {"N": str(i)}, "name": {"S": "name %d" % i}}


def serve(counters, count, latency, page):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def reply(self, out):
            self.send_response(200)
            self.send_header("Content-Type", "application/x-amz-json-1.0")
            self.send_header("x-amzn-RequestId", "bench")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        def do_GET(self):
            with counters.lock:
                out = json.dumps({"requests": counters.requests, "scans": counters.scans,
                                  "written": counters.written}).encode()
            self.reply(out)

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
            operation = self.headers.get("X-Amz-Target", "").split(".")[-1]
            with counters.lock:
                counters.requests += 1
            time.sleep(latency)
            if operation == "DescribeTable":
                name = body["TableName"].split("/")[-1]
                reply = {"Table": {"TableName": name, "TableStatus": "ACTIVE",
                                   "ItemCount": count if name == "src" else 0,
                                   "TableSizeBytes": 0, "TableArn": ARN % name,
                                   "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
                                   "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
                                   "BillingModeSummary": {"BillingMode": "PAY_PER_REQUEST"}}}
            elif operation == "Scan":
                # Segment s holds the items i with i % total == s, PAGE of them a page.
                total = body.get("TotalSegments", 1)
                segment = body.get("Segment", 0)
                start = int(body.get("ExclusiveStartKey", {}).get("pk", {}).get("S", "item--1")[5:]) + total \
                    if "ExclusiveStartKey" in body else segment
                limit = body.get("Limit", page)
                indexes = list(range(start, count, total))[:limit]
                reply = {"Items": [item_of(i) for i in indexes], "Count": len(indexes),
                         "ScannedCount": len(indexes)}
                if indexes and indexes[-1] + total < count:
                    reply["LastEvaluatedKey"] = {"pk": {"S": "item-%06d" % indexes[-1]}}
                with counters.lock:
                    counters.scans += 1
            elif operation == "BatchWriteItem":
                with counters.lock:
                    counters.written += sum(len(v) for v in body["RequestItems"].values())
                reply = {"UnprocessedItems": {}}
            else:
                reply = {}
            self.reply(json.dumps(reply).encode())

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
        f.write("[profile bench]\nregion = %s\n" % REGION)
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

    send({"cmd": "get_app_state", "id": 1})
    until(lambda line: line.startswith('{"id":1,'))
    request = {"destination": {"profileName": "bench", "tableArn": ARN % "dst"},
               "source": {"type": "dynamoTable", "profileName": "bench", "tableArn": ARN % "src"},
               "conflictMode": "overwrite"}
    started = time.monotonic()
    send({"cmd": "start_table_import", "id": 2, "args": {"request": request}})
    reply = until(lambda line: line.startswith('{"id":2,'))
    if not reply or not reply.get("ok"):
        tool.stdin.close()
        tool.wait()
        return None, reply
    done = until(lambda line: '"import_job_updated"' in line and
                 any('"status":"%s"' % s in line for s in ("completed", "failed", "cancelled")))
    elapsed = time.monotonic() - started
    tool.stdin.close()
    tool.wait()
    return elapsed, done and done["payload"]


def run_boto3(endpoint):
    import boto3
    from botocore.config import Config

    resource = boto3.resource("dynamodb", endpoint_url=endpoint, region_name=REGION,
                              aws_access_key_id="AKIDBENCH", aws_secret_access_key="bench",
                              config=Config(max_pool_connections=16, retries={"mode": "standard"}))

    def copy_segment(segment):
        source = resource.Table("src")
        arguments = {"Segment": segment, "TotalSegments": 8}
        with resource.Table("dst").batch_writer() as batch:
            while True:
                page = source.scan(**arguments)
                for item in page["Items"]:
                    batch.put_item(Item=item)
                if "LastEvaluatedKey" not in page:
                    break
                arguments["ExclusiveStartKey"] = page["LastEvaluatedKey"]

    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(copy_segment, range(8)))
    return time.monotonic() - started


def stats(endpoint):
    with urllib.request.urlopen(endpoint + "/stats") as answer:
        return json.loads(answer.read())


def main():
    if sys.argv[1] == "--serve":
        server = serve(Counters(), int(sys.argv[2]), int(sys.argv[3]) / 1000.0, int(sys.argv[4]))
        print(server.server_address[1], flush=True)
        sys.stdin.read()  # until the driver closes it
        return

    ipc = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    latency_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    page = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    stub = subprocess.Popen([sys.executable, __file__, "--serve", str(count), str(latency_ms), str(page)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    endpoint = "http://127.0.0.1:%s" % stub.stdout.readline().strip()
    print("%d items, %d ms a request, %d items a Scan page, %d BatchWriteItem requests"
          % (count, latency_ms, page, -(-count // 25)))

    with tempfile.TemporaryDirectory() as scratch:
        before = stats(endpoint)
        ours, final = run_ours(ipc, endpoint, scratch)
        after = stats(endpoint)
        if ours is None:
            print("corvabel copy job: refused: %s" % json.dumps(final))
            stub.stdin.close()
            stub.wait()
            return
        print("corvabel copy job: %.2f s, %d requests (%d Scans), %d items written, final %s, %s written"
              % (ours, after["requests"] - before["requests"], after["scans"] - before["scans"],
                 after["written"] - before["written"], final and final.get("status"),
                 final and final.get("writtenItems")))
    try:
        before = stats(endpoint)
        theirs = run_boto3(endpoint)
        after = stats(endpoint)
        print("boto3, 8 segments into 8 batch writers: %.2f s, %d requests (%d Scans), %d items written"
              % (theirs, after["requests"] - before["requests"], after["scans"] - before["scans"],
                 after["written"] - before["written"]))
        print("ours / boto3: %.2f" % (ours / theirs))
    except ImportError:
        print("boto3: not measured (python3 with boto3 needed)")
    stub.stdin.close()
    stub.wait()


if __name__ == "__main__":
    main()
