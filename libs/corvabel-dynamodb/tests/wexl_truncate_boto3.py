"""Request-document truncates through wexl-op, checked with boto3 on moto.

Usage: wexl_truncate_boto3.py WEXL_OP (the moto endpoint is read from
$CORVABEL_MOTO_STATE_DIR/endpoint). A small proxy in front of moto can hold
every BatchWriteItem answer for 300 ms and tells when nothing is in flight,
so a cancelled truncate can be compared with what moto then holds.
"""

import http.client
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

import boto3

ACCOUNT = "123456789012"
failures = 0
CANCEL_SEEN = None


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
        self.idle = threading.Condition(self.lock)
        self.in_flight = 0
        self.write_delay = 0.0
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                target = self.headers.get("X-Amz-Target", "").split(".")[-1]
                with proxy.lock:
                    proxy.in_flight += 1
                try:
                    status, raw, headers = proxy.forward(self.command, self.path, self.headers, body)
                    if target == "BatchWriteItem" and proxy.write_delay:
                        time.sleep(proxy.write_delay)
                    self.send_response(status)
                    for name, value in headers.items():
                        if name.lower() in ("x-amzn-requestid", "content-type", "x-amz-crc32"):
                            self.send_header(name, value)
                    self.send_header("Content-Length", str(len(raw)))
                    self.end_headers()
                    self.wfile.write(raw)
                except OSError:
                    pass  # the client went away
                finally:
                    with proxy.lock:
                        proxy.in_flight -= 1
                        proxy.idle.notify_all()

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

    def wait_idle(self, limit=60):
        with self.lock:
            return self.idle.wait_for(lambda: self.in_flight == 0, timeout=limit)


class Driver:
    def __init__(self, path, endpoint):
        self.path, self.endpoint = path, endpoint

    def run(self, fields, *options):
        request = json.dumps({"kind": "dynamodb.truncate", "name": "step", "fields": fields})
        out = subprocess.run([self.path, "--endpoint", self.endpoint, *options, request],
                             capture_output=True, text=True, timeout=240)
        if out.returncode not in (0, 1) or not out.stdout.strip():
            raise RuntimeError(f"wexl-op failed ({out.returncode}): {out.stderr}")
        return json.loads(out.stdout)


def arn_of(table):
    return f"arn:aws:dynamodb:us-east-1:{ACCOUNT}:table/{table}"


def make_table(ddb, count, colour=lambda i: "red"):
    name = "trunc-" + uuid.uuid4().hex[:8]
    ddb.create_table(TableName=name, BillingMode="PAY_PER_REQUEST",
                     KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"},
                                {"AttributeName": "sk", "KeyType": "RANGE"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                                           {"AttributeName": "sk", "AttributeType": "N"}])
    puts = [{"PutRequest": {"Item": {"pk": {"S": f"p{i % 97}"}, "sk": {"N": str(i)},
                                     "colour": {"S": colour(i)}}}} for i in range(count)]
    for start in range(0, len(puts), 25):
        ddb.batch_write_item(RequestItems={name: puts[start:start + 25]})
    return name


def count(ddb, table):
    total, start = 0, None
    while True:
        page = ddb.scan(TableName=table, Select="COUNT", **({"ExclusiveStartKey": start} if start else {}))
        total += page["Count"]
        start = page.get("LastEvaluatedKey")
        if not start:
            return total


def whole_and_filtered(ddb, driver):
    table = make_table(ddb, 1000)
    answer = driver.run({"tableArn": arn_of(table), "segments": 4, "concurrency": 2})
    check("whole table", plain(answer.get("result", {"type": "null"})),
          {"deletedCount": 1000, "scannedCount": 1000, "segmentCount": 4})
    check("whole table left", count(ddb, table), 0)

    table = make_table(ddb, 300, lambda i: "blue" if i % 3 == 0 else "red")
    answer = driver.run({"tableArn": arn_of(table), "segments": 3,
                         "filterExpression": "#c = :blue",
                         "expressionAttributeNames": {"#c": "colour"},
                         "expressionAttributeValues": {":blue": "blue"}})
    result = plain(answer.get("result", {"type": "null"}))
    check("filtered deleted", result.get("deletedCount"), 100)
    check("filtered scanned", result.get("scannedCount"), 300)
    check("filtered left", count(ddb, table), 200)
    left = ddb.scan(TableName=table, FilterExpression="colour = :b",
                    ExpressionAttributeValues={":b": {"S": "blue"}})["Count"]
    check("no blue left", left, 0)

    table = make_table(ddb, 0)
    answer = driver.run({"tableArn": arn_of(table), "segments": 5})
    check("empty table", plain(answer.get("result", {"type": "null"})),
          {"deletedCount": 0, "scannedCount": 0, "segmentCount": 5})


def refusals(ddb, driver):
    table = make_table(ddb, 30)
    arn = arn_of(table)
    cases = [
        ({"segments": 257}, "WEXL_TYPE_MISMATCH", "segments must be between 1 and 256."),
        ({"scanLimit": 1001}, "WEXL_TYPE_MISMATCH", "scanLimit must be between 1 and 1000."),
        ({"concurrency": 0}, "WEXL_TYPE_MISMATCH", "concurrency must be positive."),
        ({"guard": {"expectTableName": table + "x"}}, "WEXL_GUARD_FAILED",
         f"The resolved table name {table} does not match expectTableName."),
        ({"guard": {"expectItemCountAtMost": 29}}, "WEXL_GUARD_FAILED",
         "The reported item count 30 exceeds guard maximum 29."),
    ]
    for fields, code, message in cases:
        answer = driver.run({"tableArn": arn, **fields})
        error = answer.get("error") or {}
        check(f"refused {fields}", (error.get("code"), error.get("message")), (code, message))
    check("nothing deleted by refusals", count(ddb, table), 30)
    answer = driver.run({"tableArn": arn, "guard": {"expectTableName": table, "expectItemCountAtMost": 30}})
    check("guard passes", plain(answer.get("result", {"type": "null"})),
          {"deletedCount": 30, "scannedCount": 30, "segmentCount": 1})


def cancelled(ddb, driver, proxy):
    # Every running segment has one chunk in flight at the cancel: whichever
    # of them landed, deleted + unknown covers what left the table, and the
    # failure shows the chunk of each segment, not only of the first to end.
    segments = 8
    table = make_table(ddb, 6000)
    proxy.write_delay = 0.3
    try:
        answer = driver.run({"tableArn": arn_of(table), "segments": segments, "concurrency": segments,
                             "scanLimit": 100},
                            "--cancel-after-ms", "1000")
        proxy.wait_idle()
    finally:
        proxy.write_delay = 0.0
    error = answer.get("error") or {}
    check("cancel code", (error.get("code"), error.get("message")), ("WEXL_CANCELLED", "Execution was cancelled."))
    if answer.get("elapsedMs", 10**9) >= 2000:
        check("cancel answered within a second", answer.get("elapsedMs"), "< 2000")
    partial = plain(answer.get("partial") or {"type": "null"}) or {}
    gone = 6000 - count(ddb, table)
    deleted = partial.get("deletedCount", -1)
    unknown = partial.get("unknownCount", 0)
    global CANCEL_SEEN
    CANCEL_SEEN = {"elapsedMs": answer.get("elapsedMs"), "deleted": deleted, "unknown": unknown, "gone": gone}
    check("cancel partial segments", partial.get("segmentCount"), segments)
    if not (0 <= deleted <= gone <= deleted + unknown):
        check("cancel deleted + unknown against gone", (deleted, unknown, gone), "deleted <= gone <= deleted + unknown")
    if unknown > segments * 25:
        check("cancel unknown at most one chunk a segment", unknown, f"<= {segments * 25}")
    batches = (error.get("details") or {}).get("unconfirmedBatches") or []
    in_doubt = sum(1 for batch in batches for write in (batch.get("batch") or {}).get("writeOutcomes") or []
                   if write.get("state") == "unknown")
    check("cancel unconfirmed batches hold every unknown write", in_doubt, unknown)
    if partial.get("scannedCount", 0) < deleted:
        check("cancel scanned at least deleted", partial.get("scannedCount"), f">= {deleted}")


def main():
    driver_path = sys.argv[1]
    with open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")) as f:
        endpoint = f.read().strip()
    ddb = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id="hollowbrookqz", aws_secret_access_key="hollowbrookqz")
    proxy = Proxy(endpoint)
    driver = Driver(driver_path, proxy.endpoint)
    whole_and_filtered(ddb, driver)
    refusals(ddb, driver)
    cancelled(ddb, driver, proxy)
    proxy.server.shutdown()
    print("wexl-op truncate:", "differs" if failures else "agrees with boto3", f"(cancel: {CANCEL_SEEN})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
