"""Request-document batch reads and writes and transactions through wexl-op,
compared with boto3 on moto, behind a small proxy that counts requests.

Usage: wexl_batch_boto3.py WEXL_OP (the moto endpoint is read from
$CORVABEL_MOTO_STATE_DIR/endpoint). The proxy forwards every request to moto
and records the DynamoDB operation, the number of keys or writes and the
arrival time; switched to "unprocessed" it answers every BatchWriteItem with
its first two writes unprocessed (the rest reach moto).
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


def check(name, got, want):
    global failures
    if got != want:
        failures += 1
        print(f"{name}: differs\n  ours  {got}\n  boto3 {want}", file=sys.stderr)


def typed(tagged):
    """The driver's tagged value as boto3's client-level attribute value."""
    kind, content = tagged["type"], tagged.get("value")
    if kind in ("decimal", "integer"):
        return {"N": str(content)}
    if kind == "string":
        return {"S": content}
    if kind == "bool":
        return {"BOOL": content}
    if kind == "null":
        return {"NULL": True}
    if kind == "list":
        return {"L": [typed(v) for v in content]}
    return {"M": {k: typed(v) for k, v in content.items()}}


def plain(tagged):
    kind, content = tagged["type"], tagged.get("value")
    if kind == "integer":
        return int(content)
    if kind == "null":
        return None
    if kind == "list":
        return [plain(v) for v in content]
    if kind in ("map", "nativeMap"):
        return {k: plain(v) for k, v in content.items()}
    return content


def item_of(tagged):
    return {k: typed(v) for k, v in tagged["value"].items()}


class Proxy:
    def __init__(self, upstream):
        self.upstream = urllib.parse.urlsplit(upstream)
        self.lock = threading.Lock()
        self.log = []
        self.unprocessed = False
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                target = self.headers.get("X-Amz-Target", "").split(".")[-1]
                request = json.loads(body or b"{}")
                size = 0
                for entries in request.get("RequestItems", {}).values():
                    size += len(entries["Keys"]) if isinstance(entries, dict) else len(entries)
                with proxy.lock:
                    proxy.log.append((target, size, time.monotonic()))
                    unprocess = proxy.unprocessed and target == "BatchWriteItem"
                held = {}
                if unprocess:
                    for table, writes in request["RequestItems"].items():
                        held[table] = writes[:2]
                        request["RequestItems"][table] = writes[2:]
                    request["RequestItems"] = {t: w for t, w in request["RequestItems"].items() if w}
                if unprocess and not request["RequestItems"]:
                    status, reply, headers = 200, {"UnprocessedItems": held}, {"x-amzn-RequestId": "proxy"}
                else:
                    if unprocess:
                        body = json.dumps(request).encode()
                    status, raw, headers = proxy.forward(self.command, self.path, self.headers, body)
                    if not (unprocess and status == 200):
                        self.answer(status, raw, headers)
                        return
                    reply = json.loads(raw)
                    reply["UnprocessedItems"] = held
                self.answer(status, json.dumps(reply).encode(), headers)

            def answer(self, status, raw, headers):
                self.send_response(status)
                for name, value in headers.items():
                    # The body may be rewritten, so no checksum is passed on.
                    if name.lower() in ("x-amzn-requestid", "content-type"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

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

    def take(self):
        with self.lock:
            log, self.log = self.log, []
        return log


class Driver:
    def __init__(self, path, endpoint):
        self.path, self.endpoint = path, endpoint

    def run(self, kind, fields, *options):
        request = json.dumps({"kind": kind, "name": "step", "fields": fields})
        out = subprocess.run([self.path, "--endpoint", self.endpoint, *options, request],
                             capture_output=True, text=True, timeout=120)
        if out.returncode not in (0, 1) or not out.stdout.strip():
            raise RuntimeError(f"wexl-op failed ({out.returncode}): {out.stderr}")
        return json.loads(out.stdout)


def arn_of(table, region="us-east-1"):
    return f"arn:aws:dynamodb:{region}:{ACCOUNT}:table/{table}"


def make_table(ddb):
    name = "batch-" + uuid.uuid4().hex[:8]
    ddb.create_table(TableName=name, BillingMode="PAY_PER_REQUEST",
                     KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}])
    return name


def summary(result):
    """Counts of the ledger's states."""
    counts = {}
    for outcome in result["writeOutcomes"]:
        counts[outcome["state"]] = counts.get(outcome["state"], 0) + 1
    return counts


def batch_get(ddb, driver, proxy):
    table = make_table(ddb)
    for i in range(240):
        ddb.put_item(TableName=table, Item={"pk": {"S": f"k{i:03d}"}, "n": {"N": str(i)}, "half": {"N": "0.5"}})
    keys = [{"pk": f"k{i:03d}"} for i in range(250)]  # k240..k249 are missing
    proxy.take()
    answer = driver.run("dynamodb.batchGet", {"tableArn": arn_of(table), "keys": keys})
    log = proxy.take()
    check("batchGet ok", answer["ok"], True)
    check("batchGet requests", [(t, n) for t, n, _ in log], [("BatchGetItem", 100), ("BatchGetItem", 100),
                                                              ("BatchGetItem", 50)])
    result = answer["result"]["value"]
    check("batchGet count", plain(result["count"]), 240)
    check("batchGet unprocessedKeys", plain(result["unprocessedKeys"]), [])
    ours = sorted((item_of(v) for v in result["items"]["value"]), key=lambda i: i["pk"]["S"])
    theirs = []
    for start in range(0, 250, 100):
        reply = ddb.batch_get_item(RequestItems={table: {"Keys": [{"pk": {"S": k["pk"]}} for k in keys[start:start + 100]]}})
        theirs.extend(reply["Responses"][table])
    check("batchGet items", ours, sorted(theirs, key=lambda i: i["pk"]["S"]))


def batch_write(ddb, driver, proxy):
    table = make_table(ddb)
    for i in range(10):
        ddb.put_item(TableName=table, Item={"pk": {"S": f"old{i}"}})
    puts = [{"pk": f"new{i:02d}", "n": i} for i in range(30)]
    deletes = [{"pk": f"old{i}"} for i in range(10)]
    proxy.take()
    answer = driver.run("dynamodb.batchWrite", {"tableArn": arn_of(table), "puts": puts, "deletes": deletes})
    log = proxy.take()
    check("batchWrite ok", answer["ok"], True)
    check("batchWrite requests", [(t, n) for t, n, _ in log], [("BatchWriteItem", 25), ("BatchWriteItem", 15)])
    result = plain(answer["result"])
    check("batchWrite counts", (result["putCount"], result["deleteCount"], result["unprocessedCount"]), (30, 10, 0))
    check("batchWrite outcomes", summary(result), {"success": 40})
    check("batchWrite delete 3", {k: result["writeOutcomes"][33][k] for k in ("kind", "index", "state")},
          {"kind": "delete", "index": 3, "state": "success"})
    scanned = sorted(i["pk"]["S"] for i in ddb.scan(TableName=table)["Items"])
    check("batchWrite scan", scanned, [f"new{i:02d}" for i in range(30)])

    # Two writes of every request left unprocessed: five requests for the
    # first chunk, then the failure with the ledger.
    proxy.unprocessed = True
    try:
        answer = driver.run("dynamodb.batchWrite", {"tableArn": arn_of(table), "puts": puts, "deletes": deletes})
    finally:
        proxy.unprocessed = False
    log = proxy.take()
    check("unprocessed requests", [(t, n) for t, n, _ in log], [("BatchWriteItem", 25)] + [("BatchWriteItem", 2)] * 4)
    paused = log[-1][2] - log[0][2] if log else 0
    check("unprocessed pauses >= 375 ms", paused >= 0.375, True)
    check("unprocessed error", (answer["error"]["code"], answer["error"]["message"]) if not answer["ok"] else None,
          ("WEXL_UNPROCESSED_ITEMS", "Batch writes remained unprocessed after finite retries."))
    partial = plain(answer["partial"])
    check("unprocessed ledger", summary(partial), {"success": 23, "failed": 2, "skipped": 15})
    check("unprocessed counts", (partial["putCount"], partial["deleteCount"], partial["unprocessedCount"]),
          (23, 0, 17))
    check("unprocessed failed", [(o["index"], o["reason"]) for o in partial["writeOutcomes"] if o["state"] == "failed"],
          [(0, "The service did not complete this write."), (1, "The service did not complete this write.")])
    check("unprocessed skipped", {o.get("reason") for o in partial["writeOutcomes"] if o["state"] == "skipped"},
          {"The write was never submitted."})

    answer = driver.run("dynamodb.batchWrite", {"tableArn": arn_of(table)})
    check("empty write", (answer["error"]["code"], answer["error"]["message"]),
          ("WEXL_SCHEMA", "A batch write requires at least one put or delete."))
    check("empty write ledger", plain(answer["partial"]),
          {"putCount": 0, "deleteCount": 0, "unprocessedCount": 0, "writeOutcomes": [], "requestId": "unknown"})
    check("empty write sends nothing", proxy.take(), [])


def transactions(ddb, driver, proxy):
    table = make_table(ddb)
    for i in range(2):
        ddb.put_item(TableName=table, Item={"pk": {"S": f"t{i}"}, "v": {"N": str(i)}})
    arn = arn_of(table)

    # A put and a condition check that fails: the same reasons as boto3's.
    actions = [{"action": "put", "item": {"pk": "fresh", "v": 9}},
               {"action": "condition-check", "keyValues": {"pk": "t0"},
                "conditionExpression": "attribute_not_exists(pk)"}]
    answer = driver.run("dynamodb.transactWrite", {"tableArn": arn, "actions": actions})
    try:
        ddb.transact_write_items(TransactItems=[
            {"Put": {"TableName": arn, "Item": {"pk": {"S": "fresh"}, "v": {"N": "9"}}}},
            {"ConditionCheck": {"TableName": arn, "Key": {"pk": {"S": "t0"}},
                                "ConditionExpression": "attribute_not_exists(pk)"}}])
        want = []
    except ddb.exceptions.TransactionCanceledException as e:
        want = [r.get("Code") for r in e.response.get("CancellationReasons", [])]
    check("transactWrite code", answer["ok"] or answer["error"]["code"], "TransactionCanceledException")
    reasons = ((answer.get("error") or {}).get("details") or {}).get("cancellationReasons", [])
    check("transactWrite reasons", [r["code"] for r in reasons], want)
    check("transactWrite reason keys", [list(r) for r in reasons], [["code", "message", "item"]] * len(want))

    proxy.take()
    answer = driver.run("dynamodb.transactWrite", {"tableArn": arn, "actions": [
        {"action": "delete", "keyValues": {"pk": f"x{i}"}} for i in range(101)]})
    check("101 actions", (answer["error"]["code"], answer["error"]["message"]),
          ("WEXL_SCHEMA", "Transactions require between 1 and 100 actions."))
    answer = driver.run("dynamodb.transactWrite", {"tableArn": arn, "actions": [
        {"action": "delete", "keyValues": {"pk": "t1"}},
        {"action": "delete", "keyValues": {"pk": "t0"}, "tableArn": arn_of(table, "eu-west-1")}]})
    check("other region", (answer["error"]["code"], answer["error"]["message"]),
          ("WEXL_REGION_MISMATCH", "Transaction tables must share one region."))
    check("refusals send nothing", proxy.take(), [])

    answer = driver.run("dynamodb.transactGet", {"tableArn": arn, "gets": [
        {"keyValues": {"pk": "t0"}}, {"keyValues": {"pk": "nothing"}}, {"keyValues": {"pk": "t1"}}]})
    check("transactGet ok", answer["ok"], True)
    result = answer["result"]["value"]
    check("transactGet count", plain(result["count"]), 2)
    items = result["items"]["value"]
    theirs = ddb.transact_get_items(TransactItems=[{"Get": {"TableName": arn, "Key": {"pk": {"S": k}}}}
                                                   for k in ("t0", "nothing", "t1")])["Responses"]
    check("transactGet items", [item_of(v) if v["type"] != "null" else None for v in items],
          [r.get("Item") or None for r in theirs])

    answer = driver.run("dynamodb.transactWrite", {"tableArn": arn, "clientRequestToken": "token-" + table,
                                                   "actions": [{"action": "update", "keyValues": {"pk": "t1"},
                                                                "setExpression": "v = :v",
                                                                "expressionAttributeValues": {":v": 5}}]})
    check("transactWrite update", plain(answer["result"]) if answer["ok"] else answer["error"],
          {"actionCount": 1, "requestId": plain(answer["result"])["requestId"] if answer["ok"] else None})
    check("update applied", ddb.get_item(TableName=table, Key={"pk": {"S": "t1"}})["Item"]["v"], {"N": "5"})


def main():
    driver_path = sys.argv[1]
    with open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")) as f:
        endpoint = f.read().strip()
    ddb = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id="hollowbrookqz", aws_secret_access_key="hollowbrookqz")
    proxy = Proxy(endpoint)
    driver = Driver(driver_path, proxy.endpoint)
    batch_get(ddb, driver, proxy)
    batch_write(ddb, driver, proxy)
    transactions(ddb, driver, proxy)
    proxy.server.shutdown()
    print("wexl-op batch:", "differs from boto3" if failures else "agrees with boto3")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
