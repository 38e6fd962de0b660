#!/usr/bin/env python3
"""Full-table export benchmark: a stub DynamoDB on loopback answers
DescribeTable and Scan pages of 1,000 items (per segment) after a fixed
latency. corvabel-ipc exports the table to gzip JSON Lines and to CSV; then
Python does the same with boto3 (8 threads), json into gzip and the csv
module. Items per second of each, their ratio, and corvabel-ipc's peak
resident memory for a small and the full table.

Usage: run.py CORVABEL_IPC [ITEMS] [LATENCY_MS]
(run.py --serve ITEMS LATENCY_MS is the stub itself.)
"""
import csv
import glob
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = 1000
SEGMENTS = 8


def item(segment, i):
    return {"pk": {"S": "k%d-%d" % (segment, i)}, "n": {"N": str(i)}, "price": {"N": "1.50"},
            "flag": {"BOOL": i % 2 == 0}, "name": {"S": "item, \"quoted\" %d" % i},
            "nested": {"M": {"a": {"N": "2.50"}, "l": {"L": [{"S": "x"}, {"NULL": True}]}}}}


class Table:
    def __init__(self, items):
        self.per_segment = [items // SEGMENTS + (1 if s < items % SEGMENTS else 0) for s in range(SEGMENTS)]
        # Every page is built before any client asks, so the stub's own work
        # weighs on neither client.
        self.pages = {}
        for segment, count in enumerate(self.per_segment):
            for start in range(0, max(count, 1), PAGE):
                end = min(count, start + PAGE)
                page = {"Items": [item(segment, i) for i in range(start, end)], "Count": end - start,
                        "ScannedCount": end - start}
                if end < count:
                    page["LastEvaluatedKey"] = {"pk": {"S": "k%d-%d" % (segment, end - 1)}}
                self.pages[(segment, start)] = json.dumps(page).encode()

    def describe(self):
        total = sum(self.per_segment)
        return json.dumps({"Table": {"TableName": "bench", "TableStatus": "ACTIVE", "ItemCount": total,
                                     "TableSizeBytes": total * 100,
                                     "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
                                     "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}]}}
                          ).encode()

    def scan(self, body):
        segment = body.get("Segment", 0)
        start = 0
        if "ExclusiveStartKey" in body:
            start = int(body["ExclusiveStartKey"]["pk"]["S"].split("-")[1]) + 1
        return self.pages[(segment, start)]


def serve(table, latency):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
            operation = self.headers.get("X-Amz-Target", "").split(".")[-1]
            time.sleep(latency)
            out = table.scan(body) if operation == "Scan" else table.describe() if operation == "DescribeTable" \
                else b"{}"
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


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_ours(ipc, endpoint, scratch, output_format):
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

    def until(prefix):
        for line in tool.stdout:
            if line.startswith(prefix):
                return json.loads(line)
        return None

    send({"cmd": "get_app_state", "id": 1})
    until('{"id":1,')
    started = time.monotonic()
    send({"cmd": "start_full_table_export", "id": 2, "args": {
        "profileName": "bench", "tableArn": "arn:aws:dynamodb:us-east-1:123456789012:table/bench",
        "options": {"segments": SEGMENTS, "outputFormat": output_format}}})
    until('{"event":"export_job_completed"')
    elapsed = time.monotonic() - started
    peak = peak_rss_kib(tool.pid)
    tool.stdin.close()
    tool.wait()
    shutil.rmtree(os.path.join(scratch, "data"), ignore_errors=True)
    return elapsed, peak


def run_python(endpoint, scratch, output_format):
    import boto3
    from boto3.dynamodb.types import TypeDeserializer
    from botocore.config import Config

    client = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id="AKIDBENCH", aws_secret_access_key="bench",
                          config=Config(max_pool_connections=8))
    deserializer = TypeDeserializer()

    def plain(value):
        return deserializer.deserialize(value)

    def segment_worker(segment):
        path = os.path.join(scratch, "segment-%d.jsonl" % segment)
        start = None
        with open(path, "w") as out:
            while True:
                args = {"TableName": "bench", "Limit": PAGE, "Segment": segment, "TotalSegments": SEGMENTS}
                if start:
                    args["ExclusiveStartKey"] = start
                page = client.scan(**args)
                for it in page.get("Items", []):
                    out.write(json.dumps({k: plain(v) for k, v in it.items()}, default=str) + "\n")
                start = page.get("LastEvaluatedKey")
                if not start:
                    return path

    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=8) as pool:
        paths = list(pool.map(segment_worker, range(SEGMENTS)))
    if output_format == "jsonl-gzip":
        with gzip.open(os.path.join(scratch, "out.jsonl.gz"), "wb", compresslevel=6) as out:
            for path in paths:
                with open(path, "rb") as f:
                    shutil.copyfileobj(f, out)
    else:
        columns = set()
        for path in paths:
            with open(path) as f:
                for line in f:
                    columns.update(json.loads(line).keys())
        header = sorted(columns)
        with open(os.path.join(scratch, "out.csv"), "w", newline="") as out:
            writer = csv.DictWriter(out, fieldnames=header, lineterminator="\n")
            writer.writeheader()
            for path in paths:
                with open(path) as f:
                    for line in f:
                        row = json.loads(line)
                        writer.writerow({k: json.dumps(v, separators=(",", ":")) if isinstance(v, (dict, list))
                                         else v for k, v in row.items()})
    elapsed = time.monotonic() - started
    for path in glob.glob(os.path.join(scratch, "segment-*.jsonl")) + glob.glob(os.path.join(scratch, "out.*")):
        os.remove(path)
    return elapsed


def start_stub(items, latency_ms):
    stub = subprocess.Popen([sys.executable, __file__, "--serve", str(items), str(latency_ms)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return stub, "http://127.0.0.1:%s" % stub.stdout.readline().strip()


def main():
    if sys.argv[1] == "--serve":
        server = serve(Table(int(sys.argv[2])), int(sys.argv[3]) / 1000.0)
        print(server.server_address[1], flush=True)
        sys.stdin.read()
        return

    ipc = sys.argv[1]
    items = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    latency_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    print("%d items in %d segments, pages of %d, %d ms a request" % (items, SEGMENTS, PAGE, latency_ms))
    with tempfile.TemporaryDirectory() as scratch:
        small, small_endpoint = start_stub(max(items // 10, 1), latency_ms)
        _, small_peak = run_ours(ipc, small_endpoint, scratch, "jsonl-gzip")
        small.stdin.close()
        small.wait()
        stub, endpoint = start_stub(items, latency_ms)
        for output_format in ("jsonl-gzip", "csv"):
            ours, peak = run_ours(ipc, endpoint, scratch, output_format)
            line = "%-10s corvabel: %.2f s, %.0f items/s, peak RSS %d MiB" % (
                output_format, ours, items / ours, peak // 1024)
            try:
                theirs = run_python(endpoint, scratch, output_format)
                line += "; python: %.2f s, %.0f items/s; ratio %.2fx" % (theirs, items / theirs, theirs / ours)
            except ImportError:
                line += "; python: not measured (boto3 needed)"
            print(line)
        print("peak RSS with %d items (jsonl-gzip): %d MiB" % (max(items // 10, 1), small_peak // 1024))
        stub.stdin.close()
        stub.wait()


if __name__ == "__main__":
    main()
