#!/usr/bin/env python3
"""Full-table export benchmark: corvabel-ipc's export of a whole table beside
the AWS CLI's `aws dynamodb scan --table-name bench > file`, both against one
stub DynamoDB on loopback, at 10,000 and 100,000 items.

The stub answers DescribeTable and Scan after a fixed latency a request. A
Scan serves any segmentation of the same items: without Segment and
TotalSegments it pages through all of them; with them, segment s of T gets
its own slice, the T slices together holding every item once. A page ends at
the request's Limit or at 1 MB of item text, with LastEvaluatedKey when
items remain, and ExclusiveStartKey goes on from there.

Ours: a started corvabel-ipc runs `start_full_table_export` with the
dialog's defaults (automatic segments, pages of 1,000, the chosen format),
timed from the request to `export_job_completed`; its peak resident memory
(VmHWM) is read at that moment. The snapshot the job builds afterwards is
awaited outside the timing, and the process's peak with it is shown beside
for information (the CLI builds none). The CLI (a version manager's shim
resolved to the program itself): one `aws` process per run with dummy
credentials and region in its environment and a temporary HOME (it reads no
configuration), its standard output into a file, timed from start to exit,
its peak resident memory from wait4 in a small launcher process. Each run's
output is read back and must hold every item of the table exactly once (by
key), so both sides do the whole work.

Every pair runs the two sides one after the other, alternating which goes
first; the figures are min / median / max over the pairs of ours / CLI time,
and of ours / CLI peak memory.

Usage: run.py CORVABEL_IPC [--sizes 10000,100000] [--pairs 7] [--latency-ms 10]
                           [--format jsonl-gzip|csv] [--aws PATH]
(run.py --serve ITEMS LATENCY_MS is the stub itself.)
"""
import argparse
import csv
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE_BYTES = 1024 * 1024
TABLE_ARN = "arn:aws:dynamodb:us-east-1:123456789012:table/bench"


def item(i):
    return {"pk": {"S": "item-%d" % i}, "n": {"N": str(i)}, "price": {"N": "1.50"},
            "flag": {"BOOL": i % 2 == 0}, "name": {"S": "item, \"quoted\" %d" % i},
            "nested": {"M": {"a": {"N": "2.50"}, "l": {"L": [{"S": "x"}, {"NULL": True}]}}}}


class ScanError(Exception):
    pass


class Table:
    def __init__(self, count):
        # Every item is serialised before any client asks, so the stub's own
        # work weighs little on either side.
        self.items = [json.dumps(item(i), separators=(",", ":")).encode() for i in range(count)]

    def describe(self):
        total = len(self.items)
        return json.dumps({"Table": {"TableName": "bench", "TableStatus": "ACTIVE", "ItemCount": total,
                                     "TableSizeBytes": sum(len(i) for i in self.items), "TableArn": TABLE_ARN,
                                     "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
                                     "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}]}}
                          ).encode()

    def segment_bounds(self, body):
        if ("Segment" in body) != ("TotalSegments" in body):
            raise ScanError("Segment and TotalSegments must be given together")
        total = body.get("TotalSegments", 1)
        segment = body.get("Segment", 0)
        if not 1 <= total <= 1_000_000 or not 0 <= segment < total:
            raise ScanError("Segment %r of TotalSegments %r is out of range" % (segment, total))
        count = len(self.items)
        return segment * count // total, (segment + 1) * count // total

    def scan(self, body):
        first, end = self.segment_bounds(body)
        start = first
        if "ExclusiveStartKey" in body:
            key = body["ExclusiveStartKey"].get("pk", {}).get("S", "")
            if not key.startswith("item-") or not first <= int(key[5:]) < end:
                raise ScanError("The provided starting key is invalid")
            start = int(key[5:]) + 1
        limit = body.get("Limit", end - start)
        if limit < 1:
            raise ScanError("Limit must be at least 1")
        stop = start
        size = 0
        while stop < end and stop - start < limit and size < PAGE_BYTES:
            size += len(self.items[stop])
            stop += 1
        page = b'{"Items":[' + b",".join(self.items[start:stop]) + b'],"Count":%d,"ScannedCount":%d' % (
            stop - start, stop - start)
        if stop < end:
            page += b',"LastEvaluatedKey":{"pk":{"S":"item-%d"}}' % (stop - 1)
        return page + b"}"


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
            status = 200
            try:
                out = table.scan(body) if operation == "Scan" else table.describe() \
                    if operation == "DescribeTable" else b"{}"
            except ScanError as error:
                status = 400
                out = json.dumps({"__type": "com.amazonaws.dynamodb.v20120810#ValidationException",
                                  "message": str(error)}).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/x-amz-json-1.0")
            self.send_header("x-amzn-RequestId", "bench")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_stub(items, latency_ms):
    stub = subprocess.Popen([sys.executable, __file__, "--serve", str(items), str(latency_ms)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return stub, "http://127.0.0.1:%s" % stub.stdout.readline().strip()


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def check_keys(keys, items, side):
    """Every item of the table exactly once."""
    if len(keys) != items or len(set(keys)) != items or set(keys) != {"item-%d" % i for i in range(items)}:
        raise SystemExit("%s wrote %d items (%d distinct), not the table's %d" % (side, len(keys), len(set(keys)),
                                                                               items))


def run_ours(ipc, endpoint, scratch, output_format, items):
    home = os.path.join(scratch, "home")
    os.makedirs(os.path.join(home, ".aws"), exist_ok=True)
    with open(os.path.join(home, ".aws", "credentials"), "w") as f:
        f.write("[bench]\naws_access_key_id = AKIDBENCH\naws_secret_access_key = bench\n")
    with open(os.path.join(home, ".aws", "config"), "w") as f:
        f.write("[profile bench]\nregion = us-east-1\n")
    data = os.path.join(scratch, "data")
    env = {"HOME": home, "QOVA_APP_DATA_DIR": data, "AWS_ENDPOINT_URL": endpoint, "PATH": "/usr/bin:/bin"}
    tool = subprocess.Popen([ipc], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, text=True, bufsize=1)

    def send(request):
        tool.stdin.write(json.dumps(request) + "\n")
        tool.stdin.flush()

    def until(*prefixes):
        for line in tool.stdout:
            if line.startswith(prefixes):
                return json.loads(line)
        raise SystemExit("corvabel-ipc ended before %s" % (prefixes,))

    send({"cmd": "get_app_state", "id": 1})
    until('{"id":1,')
    started = time.perf_counter()
    send({"cmd": "start_full_table_export", "id": 2,
          "args": {"profileName": "bench", "tableArn": TABLE_ARN, "options": {"outputFormat": output_format}}})
    answer = until('{"id":2,')
    if not answer.get("ok"):
        raise SystemExit("start_full_table_export: %s" % answer)
    ended = until('{"event":"export_job_completed"', '{"event":"export_job_failed"')
    elapsed = time.perf_counter() - started
    peak = peak_rss_kib(tool.pid)
    if ended["event"] != "export_job_completed":
        raise SystemExit("export failed: %s" % ended)
    until('{"event":"snapshot_record_updated"')
    whole = peak_rss_kib(tool.pid)
    tool.stdin.close()
    tool.wait()
    output = ended["payload"]["outputFilePath"]
    if output_format == "csv":
        with open(output, newline="") as f:
            keys = [row["pk"] for row in csv.DictReader(f)]
    else:
        with gzip.open(output, "rt") as f:
            keys = [json.loads(line)["pk"] for line in f if line.strip()]
    check_keys(keys, items, "corvabel")
    shutil.rmtree(data, ignore_errors=True)
    return elapsed, peak, answer["reply"]["total_segments"], whole


# Starts one program and waits for it, from a process of its own: a child
# started straight from this driver would count the driver's own peak (it
# holds whole outputs while it checks them) in its ru_maxrss, inherited
# through fork and exec. Writes "seconds peak_kib exit_code" to argv[1].
LAUNCHER = """import os, sys, time
started = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
elapsed = time.perf_counter() - started
with open(sys.argv[1], "w") as f:
    f.write("%r %d %d" % (elapsed, usage.ru_maxrss, os.waitstatus_to_exitcode(status)))
"""


def run_cli(aws, endpoint, scratch, items):
    home = os.path.join(scratch, "cli-home")
    os.makedirs(home, exist_ok=True)
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "AWS_ACCESS_KEY_ID": "AKIDBENCH",
           "AWS_SECRET_ACCESS_KEY": "bench", "AWS_DEFAULT_REGION": "us-east-1",
           "AWS_CONFIG_FILE": os.path.join(home, "config"),
           "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "credentials")}
    output = os.path.join(scratch, "cli-scan.json")
    figures = os.path.join(scratch, "cli-figures")
    with open(output, "wb") as out:
        launched = subprocess.run([sys.executable, "-c", LAUNCHER, figures, aws, "dynamodb", "scan", "--table-name",
                                   "bench", "--endpoint-url", endpoint], stdout=out, stderr=subprocess.PIPE, env=env)
    with open(figures) as f:
        elapsed, peak, code = f.read().split()
    if launched.returncode != 0 or int(code) != 0:
        raise SystemExit("aws ended with %s: %s" % (code, launched.stderr.decode(errors="replace")))
    with open(output) as f:
        keys = [it["pk"]["S"] for it in json.load(f)["Items"]]
    check_keys(keys, items, "aws")
    os.remove(output)
    return float(elapsed), int(peak)


def aws_program(path):
    """The CLI itself, not a version manager's shim in front of it."""
    if "/shims/" in path:
        resolved = subprocess.run(["pyenv", "which", "aws"], capture_output=True, text=True,
                                  env=dict(os.environ, PYENV_ROOT=os.path.dirname(os.path.dirname(path))))
        if resolved.returncode == 0 and resolved.stdout.strip():
            return resolved.stdout.strip()
    return path


def spread(values, digits=2):
    values = sorted(values)
    return "%.*f / %.*f / %.*f" % (digits, values[0], digits, values[(len(values) - 1) // 2], digits, values[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        server = serve(Table(int(sys.argv[2])), int(sys.argv[3]) / 1000.0)
        print(server.server_address[1], flush=True)
        sys.stdin.read()
        return

    parser = argparse.ArgumentParser()
    parser.add_argument("ipc")
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--latency-ms", type=int, default=10)
    parser.add_argument("--format", default="jsonl-gzip", choices=("jsonl-gzip", "csv"))
    parser.add_argument("--aws", default=shutil.which("aws") or "aws")
    args = parser.parse_args()
    aws = aws_program(args.aws)
    try:
        version = subprocess.run([aws, "--version"], capture_output=True, text=True)
    except OSError as error:
        raise SystemExit("the AWS CLI is needed (--aws PATH): %s" % error)
    print("%s vs %s; %d pairs a size, sides alternated, %d ms a request" % (
        args.format, (version.stdout or version.stderr).strip(), args.pairs, args.latency_ms))
    with tempfile.TemporaryDirectory() as scratch:
        for items in (int(s) for s in args.sizes.split(",")):
            stub, endpoint = start_stub(items, args.latency_ms)
            times, memory, segments = [], [], 0
            ours_s, cli_s, ours_kib, cli_kib, whole_kib = [], [], [], [], []
            for pair in range(args.pairs):
                order = ("ours", "cli") if pair % 2 == 0 else ("cli", "ours")
                got = {}
                for side in order:
                    if side == "ours":
                        elapsed, peak, segments, whole = run_ours(args.ipc, endpoint, scratch, args.format, items)
                        whole_kib.append(whole)
                    else:
                        elapsed, peak = run_cli(aws, endpoint, scratch, items)
                    got[side] = (elapsed, peak)
                ours_s.append(got["ours"][0])
                cli_s.append(got["cli"][0])
                ours_kib.append(got["ours"][1])
                cli_kib.append(got["cli"][1])
                times.append(got["ours"][0] / got["cli"][0])
                memory.append(got["ours"][1] / got["cli"][1])
            print("%7d items (ours: %d segments): time ours/aws %s  (ours %s s, aws %s s)" % (
                items, segments, spread(times), spread(ours_s, 3), spread(cli_s, 3)))
            print("%7s peak RSS ours/aws %s  (ours %s MiB, aws %s MiB; ours with its snapshot %s MiB)" % (
                "", spread(memory), spread([k / 1024 for k in ours_kib], 1), spread([k / 1024 for k in cli_kib], 1),
                spread([k / 1024 for k in whole_kib], 1)))
            stub.stdin.close()
            stub.wait()


if __name__ == "__main__":
    main()
