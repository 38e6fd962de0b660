"""Request-document operations through wexl-op against boto3 on the same moto table.

Usage: wexl_op_boto3.py WEXL_OP (the moto endpoint is read from
$CORVABEL_MOTO_STATE_DIR/endpoint). Items written by the driver must read back
as exactly boto3's attribute values; pages, counts and page tokens must match
boto3's Query and Scan; refusals must come before any request; a call to a
listener that never answers must end promptly at a cancel or a deadline; the
ARN listed for a local endpoint's table (account 000000000000) reaches it.
"""

import base64
import json
import os
import socket
import subprocess
import sys
import threading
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
    if kind == "binary":
        return {"B": bytes(content)}
    if kind == "stringSet":
        return {"SS": content}
    if kind == "numberSet":
        return {"NS": content}
    if kind == "binarySet":
        return {"BS": [bytes(b) for b in content]}
    if kind == "list":
        return {"L": [typed(v) for v in content]}
    return {"M": {k: typed(v) for k, v in content.items()}}


def item_of(tagged):
    return {k: typed(v) for k, v in tagged["value"].items()}


class Driver:
    def __init__(self, path, endpoint):
        self.path, self.endpoint = path, endpoint

    def run(self, kind, fields, *options, endpoint=None):
        spec = json.dumps({"kind": kind, "name": "step", "fields": fields})
        args = [self.path, "--endpoint", endpoint or self.endpoint, *options, spec]
        out = subprocess.run(args, capture_output=True, text=True, timeout=60)
        if out.returncode not in (0, 1) or not out.stdout.strip():
            raise RuntimeError(f"wexl-op failed ({out.returncode}): {out.stderr}")
        return json.loads(out.stdout)

    def result(self, kind, fields, *options):
        answer = self.run(kind, fields, *options)
        if not answer["ok"]:
            raise RuntimeError(f"{kind} failed: {answer['error']}")
        return answer["result"]["value"]


def silent_listener():
    """A loopback port that accepts connections and never answers."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    held = []

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            held.append(conn)

    threading.Thread(target=accept, daemon=True).start()
    return server, f"http://127.0.0.1:{server.getsockname()[1]}"


def items_and_values(ddb, driver, table, arn):
    item = {
        "pk": {"S": "item"},
        "sk": {"N": "1"},
        "price": {"N": "1.50"},
        "big": {"N": "12345678901234567890123456789012345678"},
        "blob": {"B": bytes([0, 1, 254, 255])},
        "tags": {"SS": ["red", "blue"]},
        "sizes": {"NS": ["10", "2.5"]},
        "nested": {"M": {"deep": {"L": [{"S": "x"}, {"N": "-0.25"}, {"NULL": True}, {"BOOL": False}]},
                         "inner": {"M": {"n": {"N": "7"}}}}},
    }
    # The driver reads typed wrappers as documents give them; B as base64.
    document = {k: ({"B": base64.b64encode(v["B"]).decode()} if "B" in v else v) for k, v in item.items()}
    driver.result("dynamodb.put", {"tableArn": arn, "item": document})
    want = ddb.get_item(TableName=table, Key={"pk": {"S": "item"}, "sk": {"N": "1"}})["Item"]
    check("put item as stored", want, item)
    got = driver.result("dynamodb.get", {"tableArn": arn, "keyValues": {"pk": "item", "sk": 1}})
    check("get found", got["found"], {"type": "bool", "value": True})
    check("get item", item_of(got["item"]), want)

    missing = driver.result("dynamodb.get", {"tableArn": arn, "keyValues": {"pk": "nothing", "sk": 1}})
    check("missing found", missing["found"], {"type": "bool", "value": False})
    check("missing item", missing["item"], {"type": "null"})

    updated = driver.result("dynamodb.update", {
        "tableArn": arn, "keyValues": {"pk": "item", "sk": 1},
        "setExpression": "#p = :p", "removeExpression": "#b", "addExpression": "tally :one",
        "expressionAttributeNames": {"#p": "price", "#b": "blob"},
        "expressionAttributeValues": {":p": {"N": "2.00"}, ":one": 1}})
    after = ddb.get_item(TableName=table, Key={"pk": {"S": "item"}, "sk": {"N": "1"}})["Item"]
    check("update ALL_NEW", item_of(updated["attributes"]), after)

    refused = driver.run("dynamodb.put", {"tableArn": arn, "item": {"pk": "item", "sk": 1},
                                          "conditionExpression": "attribute_not_exists(pk)"})
    check("condition ok", refused["ok"], False)
    check("condition code", refused["error"]["code"], "ConditionalCheckFailedException")
    check("condition awsErrorCode", refused["error"].get("awsError", {}).get("awsErrorCode"),
          "ConditionalCheckFailedException")
    check("condition message", refused["error"]["message"], refused["error"]["awsError"]["message"])


def pages(ddb, driver, table, arn):
    with ddb_batch(ddb, table) as put:
        for i in range(60):
            put({"pk": {"S": "many"}, "sk": {"N": str(i)}, "v": {"S": "v%d" % i}})
    query = {"tableArn": arn, "keyConditionExpression": "pk = :pk",
             "expressionAttributeValues": {":pk": "many"}, "limit": 25}
    request = {"TableName": table, "KeyConditionExpression": "pk = :pk",
               "ExpressionAttributeValues": {":pk": {"S": "many"}}, "Limit": 25}
    boto_pages = []
    while True:
        answer = ddb.query(**request)
        boto_pages.append(answer)
        if "LastEvaluatedKey" not in answer:
            break
        request["ExclusiveStartKey"] = answer["LastEvaluatedKey"]

    two = driver.result("dynamodb.query", dict(query, maxPages=2))
    check("two pages", two["pages"], {"type": "integer", "value": "2"})
    check("two pages count", two["count"], {"type": "integer", "value": "50"})
    check("two pages items", [item_of(i) for i in two["items"]["value"]],
          boto_pages[0]["Items"] + boto_pages[1]["Items"])
    token = two["lastEvaluatedKey"]["value"]
    check("token", json.loads(base64.b64decode(token, validate=True)), boto_pages[1]["LastEvaluatedKey"])

    rest = driver.result("dynamodb.query", dict(query, maxPages=0, exclusiveStartKey=token))
    check("rest count", rest["count"], {"type": "integer", "value": "10"})
    check("rest items", [item_of(i) for i in rest["items"]["value"]], boto_pages[2]["Items"])
    check("rest lastEvaluatedKey", rest["lastEvaluatedKey"], {"type": "null"})

    bounded = driver.result("dynamodb.query", dict(query, maxPages=0, maxItems=30))
    check("maxItems count", bounded["count"], {"type": "integer", "value": "50"})

    total = ddb.scan(TableName=table, Select="COUNT")["Count"]
    keys = []
    for segment in range(4):
        part = driver.result("dynamodb.scan", {"tableArn": arn, "segment": segment, "totalSegments": 4,
                                               "maxPages": 0, "limit": 7})
        keys += [(i["value"]["pk"]["value"], i["value"]["sk"]["value"]) for i in part["items"]["value"]]
    check("segments cover the table", (len(keys), len(set(keys))), (total, total))


class ddb_batch:
    def __init__(self, ddb, table):
        self.ddb, self.table, self.items = ddb, table, []

    def __enter__(self):
        return self.items.append

    def __exit__(self, *exc):
        for start in range(0, len(self.items), 25):
            chunk = [{"PutRequest": {"Item": i}} for i in self.items[start:start + 25]]
            self.ddb.batch_write_item(RequestItems={self.table: chunk})


def refusals_and_ends(driver, arn):
    server, silent = silent_listener()
    try:
        index_arn = arn + "/index/by-v"
        cases = [
            ("dynamodb.query", {"tableName": "t", "tableArn": arn}, "WEXL_INVALID_TABLE_REFERENCE",
             "Use tableArn to identify the table."),
            ("dynamodb.scan", {"tableArn": index_arn}, "WEXL_INVALID_TABLE_REFERENCE", "Expected a DynamoDB table ARN."),
            ("dynamodb.query", {"tableArn": arn, "limit": 2147483648}, "WEXL_TYPE_MISMATCH",
             "limit is outside the DynamoDB integer range."),
            ("dynamodb.scan", {"tableArn": arn, "exclusiveStartKey": "%%%"}, "WEXL_TYPE_MISMATCH",
             "Invalid exclusiveStartKey page token."),
        ]
        for kind, fields, code, message in cases:
            # A request would reach the silent listener and end at the deadline instead.
            answer = driver.run(kind, fields, "--timeout-ms", "20000", endpoint=silent)
            check(f"refused {message}", (answer["ok"], answer["error"]["code"], answer["error"]["message"]),
                  (False, code, message))
        for option, code, message in [("--cancel-after-ms", "WEXL_CANCELLED", "Execution was cancelled."),
                                      ("--timeout-ms", "WEXL_TIMEOUT", "The deadline expired.")]:
            answer = driver.run("dynamodb.get", {"tableArn": arn, "keyValues": {"pk": "a", "sk": 1}},
                                option, "200", endpoint=silent)
            check(f"{option} outcome", (answer["ok"], answer["error"]["code"], answer["error"]["message"]),
                  (False, code, message))
            check(f"{option} within a second", answer["elapsedMs"] < 1000, True)
    finally:
        server.close()


def local_account(ddb, driver, table):
    """The ARN listed for a table of a local endpoint names the account
    000000000000, under which moto keeps no table: every kind of request on
    it must still reach the table."""
    arn = f"arn:aws:dynamodb:us-east-1:000000000000:table/{table}"
    key = {"pk": "local", "sk": 1}
    steps = [
        ("dynamodb.put", {"tableArn": arn, "item": {"pk": "local", "sk": 1, "n": 1}}),
        ("dynamodb.update", {"tableArn": arn, "keyValues": key, "setExpression": "#n = :n",
                             "expressionAttributeNames": {"#n": "n"}, "expressionAttributeValues": {":n": 2}}),
        ("dynamodb.get", {"tableArn": arn, "keyValues": key}),
        ("dynamodb.query", {"tableArn": arn, "keyConditionExpression": "pk = :pk",
                            "expressionAttributeValues": {":pk": "local"}}),
        ("dynamodb.scan", {"tableArn": arn}),
        ("dynamodb.describeTable", {"tableArn": arn}),
        ("dynamodb.batchWrite", {"tableArn": arn, "puts": [{"pk": "local", "sk": 2}]}),
        ("dynamodb.batchGet", {"tableArn": arn, "keys": [key, {"pk": "local", "sk": 2}]}),
        ("dynamodb.transactWrite", {"tableArn": arn, "actions": [{"action": "put", "item": {"pk": "local", "sk": 3}}]}),
        ("dynamodb.transactGet", {"tableArn": arn, "gets": [{"keyValues": {"pk": "local", "sk": 3}}]}),
        ("dynamodb.delete", {"tableArn": arn, "keyValues": key}),
    ]
    for kind, fields in steps:
        answer = driver.run(kind, fields)
        check(f"{kind} on the local account's ARN", answer["ok"] or answer["error"]["message"], True)
    left = ddb.query(TableName=table, KeyConditionExpression="pk = :pk",
                     ExpressionAttributeValues={":pk": {"S": "local"}})["Items"]
    check("local account writes", sorted(int(i["sk"]["N"]) for i in left), [2, 3])

    # A table that is not there is still refused as missing.
    missing = driver.run("dynamodb.get", {"tableArn": arn + "-missing", "keyValues": key})
    check("missing table code", missing.get("error", {}).get("code"), "ResourceNotFoundException")


def main():
    driver_path = sys.argv[1]
    with open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")) as f:
        endpoint = f.read().strip()
    ddb = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id="hollowbrookqz", aws_secret_access_key="hollowbrookqz")
    table = "wexl-" + uuid.uuid4().hex[:8]
    ddb.create_table(
        TableName=table,
        AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                              {"AttributeName": "sk", "AttributeType": "N"}],
        KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
        BillingMode="PAY_PER_REQUEST")
    arn = f"arn:aws:dynamodb:us-east-1:{ACCOUNT}:table/{table}"
    driver = Driver(driver_path, endpoint)
    items_and_values(ddb, driver, table, arn)
    pages(ddb, driver, table, arn)
    refusals_and_ends(driver, arn)
    local_account(ddb, driver, table)
    print("wexl-op:", "differs from boto3" if failures else "agrees with boto3")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
