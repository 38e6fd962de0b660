#!/usr/bin/env python3
"""wexl-import run against moto_server, every result checked with boto3: the
four sources, CSV's warning, skip-existing, the refusals made before anything
is written, a cancel while BatchWriteItem answers are held back, and tables
named by the ARNs listed for a local endpoint (account 000000000000).

usage: wexl_import_run_boto3.py <path to wexl-import>
(the moto endpoint is read from $CORVABEL_MOTO_STATE_DIR/endpoint)
"""
import decimal
import gzip
import http.client
import http.server
import json
import os
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

import boto3

DRIVER = sys.argv[1]
ENDPOINT = open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")).read().strip()
os.environ.setdefault("AWS_ACCESS_KEY_ID", "testing")
os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "testing")
DDB = boto3.client("dynamodb", endpoint_url=ENDPOINT, region_name="us-east-1")
S3 = boto3.client("s3", endpoint_url=ENDPOINT, region_name="us-east-1")
BUCKET = "import-bucket"
failures = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        print(f"{name}: differs\n  got  {got!r}\n  want {want!r}", file=sys.stderr)


def plain(tagged):
    kind, content = tagged["type"], tagged.get("value")
    if kind == "integer":
        return int(content)
    if kind in ("map", "nativeMap"):
        return {k: plain(v) for k, v in content.items()}
    if kind == "list":
        return [plain(v) for v in content]
    return content


def run(fields, endpoint=ENDPOINT, base_dir=None, *extra):
    args = [DRIVER, "run", "--endpoint", endpoint, *extra]
    if base_dir:
        args += ["--base-dir", base_dir]
    op = {"kind": "dynamodb.import", "fields": fields}
    done = subprocess.run(args + [json.dumps(op)], capture_output=True, text=True, timeout=300)
    lines = done.stdout.splitlines()
    if len(lines) != 1:
        raise AssertionError(f"expected one line, got {done.stdout!r} {done.stderr!r}")
    answer = json.loads(lines[0])
    check("exit status", done.returncode, 0 if answer["ok"] else 1)
    return answer


def make_table(sort=False):
    name = "imp-" + uuid.uuid4().hex[:10]
    keys = [{"AttributeName": "pk", "KeyType": "HASH"}]
    attrs = [{"AttributeName": "pk", "AttributeType": "S"}]
    if sort:
        keys.append({"AttributeName": "sk", "KeyType": "RANGE"})
        attrs.append({"AttributeName": "sk", "AttributeType": "N"})
    DDB.create_table(TableName=name, KeySchema=keys, AttributeDefinitions=attrs, BillingMode="PAY_PER_REQUEST")
    return DDB.describe_table(TableName=name)["Table"]["TableArn"], name


def items_of(name):
    pages = DDB.get_paginator("scan").paginate(TableName=name)
    return sorted((item for page in pages for item in page["Items"]), key=lambda i: (i["pk"]["S"], i.get("sk", {}).get("N", "")))


def summary(n, warnings=()):
    return {"failedCount": 0, "importedCount": n, "skippedCount": 0, "totalItems": n, "warnings": list(warnings)}


def error_of(answer):
    check("failed", answer["ok"], False)
    return answer.get("error", {})


# Numbers as texts that a double would change.
NUMBERS = ["1.50", "123456789012345678901234567890", "-0.000000000000000000000000000000001", "9007199254740993"]


def item_json(i):
    return '{"pk":"k%05d","n":%s,"s":"v%d"}' % (i, NUMBERS[i % len(NUMBERS)], i)


def expected_items(n):
    return [{"n": {"N": NUMBERS[i % len(NUMBERS)]}, "pk": {"S": "k%05d" % i}, "s": {"S": "v%d" % i}} for i in range(n)]


def test_file_by_relative_path(work):
    arn, name = make_table()
    os.makedirs(os.path.join(work, "data"), exist_ok=True)
    with open(os.path.join(work, "data", "items.json"), "w") as f:
        f.write("[" + ",".join(item_json(i) for i in range(120)) + "]")
    answer = run({"tableArn": arn, "source": {"type": "file", "path": "data/items.json"}}, ENDPOINT, work)
    check("file result", plain(answer.get("result", {"type": "null"})), summary(120))
    check("file items", items_of(name), expected_items(120))


def test_s3_gzip_members():
    arn, name = make_table()
    lines = [item_json(i) for i in range(60)]
    body = gzip.compress(("\n".join(lines[:25]) + "\n").encode()) + gzip.compress(("\n".join(lines[25:]) + "\n").encode())
    S3.put_object(Bucket=BUCKET, Key="exports/items.jsonl.gz", Body=body)
    answer = run({"tableArn": arn, "source": {"type": "s3", "bucket": BUCKET, "key": "exports/items.jsonl.gz"}})
    check("s3 result", plain(answer.get("result", {"type": "null"})), summary(60))
    check("s3 items", items_of(name), expected_items(60))
    answer = run({"tableArn": arn, "source": {"type": "s3", "objectArn": f"arn:aws:s3:::{BUCKET}/missing.jsonl"}})
    error = error_of(answer)
    check("missing object code", error.get("code"), "WEXL_IMPORT_PREFLIGHT")
    aws = error.get("awsError", {})
    check("missing object resource", aws.get("resource"), f"s3://{BUCKET}/missing.jsonl")
    check("missing object service and operation", (aws.get("service"), aws.get("operation")), ("s3", "GetObject"))


def test_inline():
    arn, name = make_table(sort=True)
    items = [{"pk": "a", "sk": {"N": "1.50"}, "big": {"N": "123456789012345678901234567890"}},
             {"pk": "a", "sk": 2, "flag": True, "nested": {"l": [1, "x", None]}},
             {"pk": "b", "sk": 1}]
    answer = run({"tableArn": arn, "source": {"type": "inline", "items": items}, "chunkSize": 2, "concurrency": 500})
    check("inline result", plain(answer.get("result", {"type": "null"})), summary(3))
    got = items_of(name)
    check("inline first", got[0], {"big": {"N": "123456789012345678901234567890"}, "pk": {"S": "a"}, "sk": {"N": "1.50"}})
    check("inline nested", got[1]["nested"], {"M": {"l": {"L": [{"N": "1"}, {"S": "x"}, {"NULL": True}]}}})


def test_table_source_segments():
    source_arn, source_name = make_table()
    for start in range(0, 230, 25):
        DDB.batch_write_item(RequestItems={source_name: [
            {"PutRequest": {"Item": {"pk": {"S": "k%05d" % i}, "n": {"N": NUMBERS[i % len(NUMBERS)]},
                                     "s": {"S": "v%d" % i}}}} for i in range(start, min(start + 25, 230))]})
    arn, name = make_table()
    answer = run({"tableArn": arn, "source": {"type": "dynamodb-table", "tableArn": source_arn, "segments": 4}})
    check("table result", plain(answer.get("result", {"type": "null"})), summary(230))
    check("table items", items_of(name), expected_items(230))
    # The destination as its own source.
    answer = run({"tableArn": arn, "source": {"type": "dynamodb-table", "tableArn": arn}})
    error = error_of(answer)
    check("same table", (error.get("code"), error.get("message")),
          ("WEXL_IMPORT_PREFLIGHT", "same-source-and-destination: source and destination identify the same table."))
    answer = run({"tableArn": arn, "source": {"type": "dynamodb-table", "tableArn": source_arn, "segments": 0}})
    check("segments 0", error_of(answer).get("message"), "Import source.segments must be between 1 and 1000000.")


def test_csv_warning(work):
    arn, name = make_table()
    path = os.path.join(work, "items.csv")
    with open(path, "w") as f:
        f.write("pk,n\na,1.50\nb,2\n")
    answer = run({"tableArn": arn, "source": {"type": "file", "path": path}})
    check("csv result", plain(answer.get("result", {"type": "null"})), summary(2, ["csv-values-imported-as-strings"]))
    check("csv values", [i["n"] for i in items_of(name)], [{"S": "1.50"}, {"S": "2"}])


def test_skip_existing():
    arn, name = make_table()
    for i in range(0, 40, 2):
        DDB.put_item(TableName=name, Item={"pk": {"S": "k%05d" % i}, "s": {"S": "old"}})
    items = [{"pk": "k%05d" % i, "s": "new"} for i in range(40)]
    answer = run({"tableArn": arn, "source": {"type": "inline", "items": items}, "conflictMode": "skip-existing"})
    check("skip result", plain(answer.get("result", {"type": "null"})),
          {"failedCount": 0, "importedCount": 20, "skippedCount": 20, "totalItems": 40, "warnings": []})
    got = {i["pk"]["S"]: i["s"]["S"] for i in items_of(name)}
    check("skip values", got, {"k%05d" % i: "old" if i % 2 == 0 else "new" for i in range(40)})


def test_refusals_write_nothing():
    arn, name = make_table()
    good = [{"pk": "a"}, {"pk": "b"}]
    cases = [
        ("third item", {"source": {"type": "inline", "items": good + [{"other": 1}]}}, "WEXL_IMPORT_PREFLIGHT", None),
        ("chunkSize 26", {"source": {"type": "inline", "items": good}, "chunkSize": 26}, "WEXL_TYPE_MISMATCH",
         "Invalid import chunkSize."),
        ("concurrency 0", {"source": {"type": "inline", "items": good}, "concurrency": 0}, "WEXL_TYPE_MISMATCH",
         "Invalid import concurrency."),
        ("conflictMode capitals", {"source": {"type": "inline", "items": good}, "conflictMode": "SKIP-EXISTING"},
         "WEXL_TYPE_MISMATCH", "Invalid import conflictMode."),
        ("type S3", {"source": {"type": "S3", "bucket": BUCKET, "key": "k.json"}}, "WEXL_TYPE_MISMATCH",
         "Unsupported import source.type."),
        ("no type", {"source": {"items": good}}, "WEXL_MISSING_FIELD", "Import source.type is required."),
        ("items a map", {"source": {"type": "inline", "items": {"pk": "a"}}}, "WEXL_IMPORT_PREFLIGHT",
         "Inline source.items must be an array of item maps."),
    ]
    for label, fields, code, message in cases:
        error = error_of(run({"tableArn": arn, **fields}))
        check(label + " code", error.get("code"), code)
        if message is not None:
            check(label + " message", error.get("message"), message)
    check("nothing written", items_of(name), [])


class HoldingProxy:
    """Forwards to moto; BatchWriteItem requests wait 500 ms before they go on."""

    def __init__(self, upstream, delay):
        target = urllib.parse.urlsplit(upstream)
        self.lock = threading.Condition()
        self.in_flight = 0
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with proxy.lock:
                    proxy.in_flight += 1
                try:
                    if self.headers.get("X-Amz-Target", "").endswith(".BatchWriteItem"):
                        time.sleep(delay)
                    conn = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
                    headers = {k: v for k, v in self.headers.items()
                               if k.lower() not in ("connection", "keep-alive", "transfer-encoding")}
                    conn.request("POST", self.path, body=body, headers=headers)
                    reply = conn.getresponse()
                    data = reply.read()
                    try:
                        self.send_response(reply.status)
                        for k, v in reply.getheaders():
                            if k.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length"):
                                self.send_header(k, v)
                        self.send_header("Content-Length", str(len(data)))
                        self.end_headers()
                        self.wfile.write(data)
                    except OSError:
                        pass  # the client went away
                finally:
                    with proxy.lock:
                        proxy.in_flight -= 1
                        proxy.lock.notify_all()

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_idle(self):
        with self.lock:
            self.lock.wait_for(lambda: self.in_flight == 0, timeout=120)


def test_cancel_behind_slow_writes(work):
    arn, name = make_table()
    path = os.path.join(work, "many.jsonl")
    with open(path, "w") as f:
        f.write("\n".join(item_json(i) for i in range(5000)) + "\n")
    proxy = HoldingProxy(ENDPOINT, 0.5)
    answer = run({"tableArn": arn, "source": {"type": "file", "path": path}}, proxy.url, None,
                 "--cancel-after-ms", "1000")
    proxy.wait_idle()
    error = error_of(answer)
    check("cancel code", (error.get("code"), error.get("message")), ("WEXL_CANCELLED", "Execution was cancelled."))
    details = error.get("details", {})
    check("cancel detail keys", list(details), ["importedCount", "skippedCount", "failedCount", "totalItems",
                                                "unknownCount"])
    stored = len(items_of(name))
    print(f"cancelled: {details} (boto3 finds {stored})")
    imported, unknown = details.get("importedCount", -1), details.get("unknownCount", -1)
    check("cancel total", details.get("totalItems"), 5000)
    if not (imported <= stored <= imported + unknown) or stored >= 5000:
        failures.append("cancel counts")
        print(f"cancel counts: imported {imported}, unknown {unknown}, boto3 finds {stored}", file=sys.stderr)


def test_local_account_arns():
    # The ARNs listed for tables of a local endpoint name the account
    # 000000000000, under which moto keeps no table: the import still reads
    # the source and writes the destination.
    local = lambda arn: arn.replace(":" + arn.split(":")[4] + ":", ":000000000000:")
    source_arn, source_name = make_table()
    DDB.batch_write_item(RequestItems={source_name: [
        {"PutRequest": {"Item": {"pk": {"S": "k%05d" % i}, "n": {"N": NUMBERS[i % len(NUMBERS)]},
                                 "s": {"S": "v%d" % i}}}} for i in range(3)]})
    arn, name = make_table()
    answer = run({"tableArn": local(arn), "source": {"type": "dynamodb-table", "tableArn": local(source_arn)}})
    check("local account result", plain(answer.get("result", {"type": "null"})), summary(3))
    check("local account items", items_of(name), expected_items(3))


def main():
    try:
        S3.create_bucket(Bucket=BUCKET)
    except S3.exceptions.BucketAlreadyOwnedByYou:
        pass
    with tempfile.TemporaryDirectory() as work:
        test_file_by_relative_path(work)
        test_s3_gzip_members()
        test_inline()
        test_table_source_segments()
        test_local_account_arns()
        test_csv_warning(work)
        test_skip_existing()
        test_refusals_write_nothing()
        test_cancel_behind_slow_writes(work)
    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
