"""Request-document exports through wexl-op, read back with Python and
compared with boto3's scan of the same moto table.

Usage: wexl_export_boto3.py WEXL_OP (the moto endpoint is read from
$CORVABEL_MOTO_STATE_DIR/endpoint). A small proxy in front of moto records
the Scan requests and can hold every Scan answer for a while.
"""

import base64
import csv
import gzip
import http.client
import http.server
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

import boto3

ACCOUNT = "123456789012"
BIG = "12345678901234567890123456789012345678"
failures = 0


def check(name, got, want):
    global failures
    if got != want:
        failures += 1
        print(f"{name}: differs\n  ours  {got}\n  want  {want}", file=sys.stderr)


def plain(tagged):
    kind, content = tagged["type"], tagged.get("value")
    if kind == "integer":
        return int(content)
    if kind in ("map", "nativeMap"):
        return {k: plain(v) for k, v in content.items()}
    return content


class Proxy:
    def __init__(self, upstream):
        self.upstream = urllib.parse.urlsplit(upstream)
        self.lock = threading.Lock()
        self.scans = []
        self.scan_delay = 0.0
        self.repeat_cursor = False
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                target = self.headers.get("X-Amz-Target", "").split(".")[-1]
                if target == "Scan":
                    with proxy.lock:
                        proxy.scans.append(json.loads(body))
                try:
                    if target == "Scan" and proxy.scan_delay:
                        time.sleep(proxy.scan_delay)
                    status, raw, headers = proxy.forward(self.command, self.path, self.headers, body)
                    keep = ("x-amzn-requestid", "content-type", "x-amz-crc32")
                    if target == "Scan" and proxy.repeat_cursor and status == 200:
                        # The answer names the key it was asked to start after.
                        sent, reply = json.loads(body), json.loads(raw)
                        if "ExclusiveStartKey" in sent and reply.get("LastEvaluatedKey"):
                            reply["LastEvaluatedKey"] = sent["ExclusiveStartKey"]
                            raw = json.dumps(reply).encode()
                            keep = ("x-amzn-requestid", "content-type")
                    self.send_response(status)
                    for name, value in headers.items():
                        if name.lower() in keep:
                            self.send_header(name, value)
                    self.send_header("Content-Length", str(len(raw)))
                    self.end_headers()
                    self.wfile.write(raw)
                except OSError:
                    pass  # the client went away

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.endpoint = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def forward(self, method, path, headers, body):
        connection = http.client.HTTPConnection(self.upstream.hostname, self.upstream.port, timeout=60)
        sent = {k: v for k, v in headers.items() if k.lower() not in ("host", "content-length", "connection")}
        sent["Content-Length"] = str(len(body))
        connection.request(method, path, body=body, headers=sent)
        response = connection.getresponse()
        raw = response.read()
        reply_headers = dict(response.getheaders())
        connection.close()
        return response.status, raw, reply_headers

    def take_scans(self):
        with self.lock:
            scans, self.scans = self.scans, []
        return scans


class Driver:
    def __init__(self, path, endpoint, collection, app_data):
        self.path, self.endpoint = path, endpoint
        self.collection, self.app_data = collection, app_data

    def run(self, fields, *options):
        request = json.dumps({"kind": "dynamodb.export", "name": "step", "fields": fields})
        out = subprocess.run([self.path, "--endpoint", self.endpoint, "--collection-dir", self.collection,
                              "--app-data-dir", self.app_data, *options, request],
                             capture_output=True, text=True, timeout=240)
        if out.returncode not in (0, 1) or not out.stdout.strip():
            raise RuntimeError(f"wexl-op failed ({out.returncode}): {out.stderr}")
        return json.loads(out.stdout)


def arn_of(table):
    return f"arn:aws:dynamodb:us-east-1:{ACCOUNT}:table/{table}"


def make_table(ddb, items):
    name = "export-" + uuid.uuid4().hex[:8]
    ddb.create_table(TableName=name, BillingMode="PAY_PER_REQUEST",
                     KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}])
    puts = [{"PutRequest": {"Item": item}} for item in items]
    for start in range(0, len(puts), 25):
        ddb.batch_write_item(RequestItems={name: puts[start:start + 25]})
    return name


def rich_item(i):
    item = {
        "pk": {"S": f"p{i:04d}"},
        "price": {"N": "1.50"},
        "big": {"N": BIG if i % 2 else "-" + BIG[:20] + "." + BIG[20:]},
        "blob": {"B": bytes([0, 255, i % 256])},
        "nested": {"M": {"z": {"N": str(i)}, "a": {"L": [{"S": "q,\"r\""}, {"NULL": True}, {"N": "0.001"}]}}},
        "nothing": {"NULL": True},
        "flag": {"BOOL": i % 2 == 0},
        "text": {"S": f"line {i}\nnext, \"quoted\" é"},
    }
    if i % 3:
        item["tags"] = {"SS": ["a", f"t{i}"]}
        item["nums"] = {"NS": ["1", "2.5", str(i + 10)]}
    return item


def scan_all(ddb, table):
    items, start = [], None
    while True:
        page = ddb.scan(TableName=table, **({"ExclusiveStartKey": start} if start else {}))
        items += page["Items"]
        start = page.get("LastEvaluatedKey")
        if not start:
            return {item["pk"]["S"]: item for item in items}


# ---- What the Part's plain rules make of boto3's raw items ------------------------------

def number_text(text):
    sign = ""
    if text[0] in "+-":
        sign, text = ("-" if text[0] == "-" else ""), text[1:]
    mantissa, exponent = text, ""
    for marker in "eE":
        if marker in text:
            mantissa, exponent = text.split(marker)
            exponent = "e" + exponent
    whole, _, fraction = mantissa.partition(".")
    whole = whole.lstrip("0") or "0"
    return sign + whole + ("." + fraction if fraction else "") + exponent


def number(text):
    return ("N", number_text(text))


def expected_plain(attribute):
    (kind, content), = attribute.items()
    if kind == "S":
        return content
    if kind == "N":
        return number(content)
    if kind == "B":
        return base64.b64encode(content).decode()
    if kind == "BOOL":
        return content
    if kind == "NULL":
        return None
    if kind == "M":
        return {k: expected_plain(v) for k, v in content.items()}
    if kind == "L":
        return [expected_plain(v) for v in content]
    if kind == "SS":
        return list(content)
    if kind == "NS":
        return [number(v) for v in content]
    if kind == "BS":
        return [base64.b64encode(v).decode() for v in content]
    raise ValueError(kind)


def expected_typed(attribute):
    (kind, content), = attribute.items()
    if kind == "B":
        return {"B": base64.b64encode(content).decode()}
    if kind == "BS":
        return {"BS": [base64.b64encode(v).decode() for v in content]}
    if kind == "M":
        return {"M": {k: expected_typed(v) for k, v in content.items()}}
    if kind == "L":
        return {"L": [expected_typed(v) for v in content]}
    return {kind: content}


def compact(value):
    """Compact JSON with the numbers' own texts and members in name order."""
    if isinstance(value, tuple):
        return value[1]
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + compact(v)
                              for k, v in sorted(value.items())) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def cell(value):
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    return compact(value)


def read_json(text):
    return json.loads(text, parse_float=number_marker, parse_int=number_marker)


def number_marker(text):
    return ("N", text)


# ---- Checks -----------------------------------------------------------------------------

def check_file(name, result, folder, size_of):
    path = result["outputPath"]
    check(f"{name} count", result["exportedCount"], 500)
    check(f"{name} size", result["outputSizeBytes"], size_of(path))
    check(f"{name} mode", stat.S_IMODE(os.stat(path).st_mode), 0o600)
    check(f"{name} staging left", [n for n in os.listdir(folder) if n.startswith(".wexl-export-")], [])
    check(f"{name} segments", result["segmentCount"], 4)
    check(f"{name} job id", len(result["jobId"]), 36)


def formats(ddb, driver, folder):
    table = make_table(ddb, [rich_item(i) for i in range(500)])
    raw = scan_all(ddb, table)
    plain_items = {pk: {k: expected_plain(v) for k, v in item.items()} for pk, item in raw.items()}
    arn = arn_of(table)

    def export(fmt, file_name):
        answer = driver.run({"tableArn": arn, "segments": 4,
                             "target": {"type": "file", "format": fmt, "path": os.path.join(folder, file_name)}})
        if not answer.get("ok"):
            check(f"{fmt} export", answer.get("error"), "success")
            return None
        result = plain(answer["result"])
        check(f"{fmt} format text", result["format"], fmt)
        check(f"{fmt} path", result["outputPath"], os.path.join(folder, file_name))
        check_file(fmt, result, folder, os.path.getsize)
        return result["outputPath"]

    path = export("jsonl-gzip", "items.jsonl.gz")
    if path:
        with gzip.open(path, "rt", encoding="utf-8") as f:
            lines = [read_json(line) for line in f]
        check("jsonl-gzip items", {item["pk"]: item for item in lines}, plain_items)
        check("jsonl-gzip once each", len(lines), 500)

    path = export("jsonl", "items.jsonl")
    if path:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        check("jsonl ends with a line end", text.endswith("\n"), True)
        lines = [read_json(line) for line in text.splitlines()]
        check("jsonl items", {item["pk"]: item for item in lines}, plain_items)
        check("jsonl lines compact", text.splitlines()[0], compact(lines[0]))

    path = export("json", "items.json")
    if path:
        with open(path, encoding="utf-8") as f:
            array = read_json(f.read())
        check("json items", {item["pk"]: item for item in array}, plain_items)

    path = export("csv", "items.csv")
    if path:
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        columns = sorted({name for item in plain_items.values() for name in item}, key=lambda n: n.encode())
        check("csv header", rows[0], columns)
        got = {row[columns.index("pk")]: row for row in rows[1:]}
        want = {pk: [cell(item.get(column)) for column in columns] for pk, item in plain_items.items()}
        check("csv rows", got, want)

    path = export("dynamodb-jsonl", "items.ddb.jsonl")
    if path:
        with open(path, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        want = {pk: {k: expected_typed(v) for k, v in item.items()} for pk, item in raw.items()}
        check("dynamodb-jsonl items", {item["pk"]["S"]: item for item in lines}, want)
    return table


def default_and_existing(ddb, driver, table):
    arn = arn_of(table)
    answer = driver.run({"tableArn": arn, "target": {"type": "file"}, "filterExpression": "flag = :t",
                         "expressionAttributeValues": {":t": True}})
    result = plain(answer.get("result") or {"type": "null"}) or {}
    want_path = os.path.join(driver.app_data, "exports", f"{table}_{result.get('jobId')}.jsonl.gz")
    check("default path", result.get("outputPath"), want_path)
    check("default file exists", os.path.exists(want_path), True)
    check("filtered count", result.get("exportedCount"),
          ddb.scan(TableName=table, FilterExpression="flag = :t",
                   ExpressionAttributeValues={":t": {"BOOL": True}})["Count"])

    taken = os.path.join(driver.collection, "taken.json")
    with open(taken, "w") as f:
        f.write("mine")
    answer = driver.run({"tableArn": arn, "target": {"type": "file", "format": "json", "path": "taken.json"}})
    error = answer.get("error") or {}
    check("existing destination", (error.get("code"), error.get("message")),
          ("WEXL_IO", f"Export destination already exists: {taken}"))
    with open(taken) as f:
        check("existing destination untouched", f.read(), "mine")

    answer = driver.run({"tableArn": arn, "target": {"type": "file", "format": "csv", "path": "."}})
    result = plain(answer.get("result") or {"type": "null"}) or {}
    check("relative folder", os.path.dirname(result.get("outputPath", "")), os.path.join(driver.collection, "."))


def refusals(ddb, driver, proxy, table):
    arn = arn_of(table)
    cases = [
        ({"target": "file"}, "WEXL_TYPE_MISMATCH", "Export target must be a map"),
        ({"target": {"type": "s3", "bucket": "b"}}, "WEXL_UNSUPPORTED_OPERATION", "Unsupported export target"),
        ({"target": {"path": "x"}}, "WEXL_UNSUPPORTED_OPERATION", "Unsupported export target"),
        ({"target": {"type": "file", "format": "xml"}}, "WEXL_SCHEMA", "Unknown export format: xml"),
        ({"target": {"type": "file"}, "segments": 0}, "WEXL_SCHEMA",
         "DynamoDB export segments must be between 1 and 1000000"),
        ({"target": {"type": "file"}, "segments": 3000000000}, "WEXL_SCHEMA",
         "Export segments is outside the supported range"),
        ({"target": {"type": "file"}, "scanLimit": 0}, "WEXL_SCHEMA", "Export scanLimit must be positive"),
        ({"target": {"type": "file"}, "snapshot": True}, "WEXL_UNSUPPORTED_OPERATION",
         "Unsupported export snapshot"),
    ]
    proxy.take_scans()
    before = sorted(os.listdir(driver.app_data))
    for fields, code, message in cases:
        answer = driver.run({"tableArn": arn, **fields})
        error = answer.get("error") or {}
        check(f"refused {fields}", (error.get("code"), error.get("message")), (code, message))
    check("refusals scan nothing", proxy.take_scans(), [])
    check("refusals write nothing", sorted(os.listdir(driver.app_data)), before)


def twenty_segments(ddb, driver, proxy, table, folder):
    proxy.take_scans()
    path = os.path.join(folder, "twenty.jsonl")
    answer = driver.run({"tableArn": arn_of(table), "segments": 20, "scanLimit": 40,
                         "target": {"type": "file", "format": "jsonl", "path": path}})
    result = plain(answer.get("result") or {"type": "null"}) or {}
    check("twenty count", result.get("exportedCount"), 500)
    scans = proxy.take_scans()
    check("twenty segments named", sorted({scan.get("Segment") for scan in scans}), list(range(20)))
    check("twenty total", {scan.get("TotalSegments") for scan in scans}, {20})
    check("twenty limit", {scan.get("Limit") for scan in scans}, {40})
    with open(path, encoding="utf-8") as f:
        keys = [json.loads(line)["pk"] for line in f]
    check("twenty once each", (len(keys), len(set(keys))), (500, 500))

    answer = driver.run({"tableArn": arn_of(table), "target": {"type": "file", "format": "jsonl",
                                                                "path": os.path.join(folder, "one.jsonl")}})
    scans = proxy.take_scans()
    check("one segment sends no segment", [("Segment" in s, "TotalSegments" in s) for s in scans][:1],
          [(False, False)])


def scan_failures(ddb, driver, proxy, table, folder):
    path = os.path.join(folder, "missing.jsonl")
    answer = driver.run({"tableArn": arn_of("no-such-table"), "segments": 3,
                         "target": {"type": "file", "format": "jsonl", "path": path}})
    error = answer.get("error") or {}
    aws = error.get("awsError") or {}
    check("missing table code", error.get("code"), "WEXL_AWS")
    check("missing table aws error", (aws.get("awsErrorCode"), aws.get("operation"), aws.get("resource")),
          ("ResourceNotFoundException", "Scan", arn_of("no-such-table")))
    check("missing table message", error.get("message"), aws.get("message"))
    check("missing table partial", (plain(answer.get("partial") or {"type": "null"}) or {}).get("exportedCount"), 0)
    check("missing table file", os.path.exists(path), False)

    path = os.path.join(folder, "repeated.jsonl")
    proxy.repeat_cursor = True
    try:
        answer = driver.run({"tableArn": arn_of(table), "scanLimit": 100,
                             "target": {"type": "file", "format": "jsonl", "path": path}})
    finally:
        proxy.repeat_cursor = False
    error = answer.get("error") or {}
    check("repeated cursor", (error.get("code"), error.get("message")),
          ("WEXL_AWS", "DynamoDB returned a repeated export pagination cursor"))
    check("repeated cursor partial", (plain(answer.get("partial") or {"type": "null"}) or {}).get("exportedCount"),
          100)
    check("repeated cursor file", os.path.exists(path), False)

    path = os.path.join(folder, "late.csv")
    proxy.scan_delay = 0.2
    try:
        answer = driver.run({"tableArn": arn_of(table), "scanLimit": 50,
                             "target": {"type": "file", "format": "csv", "path": path}}, "--timeout-ms", "300")
    finally:
        proxy.scan_delay = 0.0
    error = answer.get("error") or {}
    check("deadline", (error.get("code"), error.get("message")), ("WEXL_TIMEOUT", "The deadline expired."))
    check("deadline file", os.path.exists(path), False)
    check("failures staging left", [n for n in os.listdir(folder) if n.startswith(".wexl-export-")], [])


def cancelled(ddb, driver, proxy, folder):
    items = [{"pk": {"S": f"c{i:05d}"}, "n": {"N": str(i)}} for i in range(5000)]
    table = make_table(ddb, items)
    path = os.path.join(folder, "cancelled.jsonl.gz")
    proxy.scan_delay = 0.2
    try:
        answer = driver.run({"tableArn": arn_of(table), "segments": 2, "scanLimit": 100,
                             "target": {"type": "file", "path": path}}, "--cancel-after-ms", "500")
    finally:
        proxy.scan_delay = 0.0
    error = answer.get("error") or {}
    check("cancel code", (error.get("code"), error.get("message")), ("WEXL_CANCELLED", "Execution was cancelled."))
    partial = plain(answer.get("partial") or {"type": "null"}) or {}
    check("cancel partial keys", sorted(partial), ["exportedCount", "format", "jobId", "segmentCount"])
    written = partial.get("exportedCount", -1)
    if not 0 <= written < 5000:
        check("cancel partial count", written, "between 0 and 4999")
    check("cancel partial format", (partial.get("format"), partial.get("segmentCount")), ("jsonl-gzip", 2))
    check("cancel destination", os.path.exists(path), False)
    check("cancel staging left", [n for n in os.listdir(folder) if n.startswith(".wexl-export-")], [])
    if answer.get("elapsedMs", 10**9) >= 5000:
        check("cancel answered soon", answer.get("elapsedMs"), "< 5000")
    return written, answer.get("elapsedMs")


def main():
    driver_path = sys.argv[1]
    with open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")) as f:
        endpoint = f.read().strip()
    ddb = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id="hollowbrookqz", aws_secret_access_key="hollowbrookqz")
    proxy = Proxy(endpoint)
    work = tempfile.mkdtemp(prefix="wexl-export-")
    seen = None
    try:
        folder = os.path.join(work, "out")
        collection = os.path.join(work, "collection")
        app_data = os.path.join(work, "app")
        for made in (folder, collection, app_data):
            os.makedirs(made)
        driver = Driver(driver_path, proxy.endpoint, collection, app_data)
        table = formats(ddb, driver, folder)
        default_and_existing(ddb, driver, table)
        refusals(ddb, driver, proxy, table)
        twenty_segments(ddb, driver, proxy, table, folder)
        scan_failures(ddb, driver, proxy, table, folder)
        seen = cancelled(ddb, driver, proxy, folder)
    finally:
        proxy.server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    print("wexl-op export:", "differs" if failures else "agrees with boto3", f"(cancel wrote, ms: {seen})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
