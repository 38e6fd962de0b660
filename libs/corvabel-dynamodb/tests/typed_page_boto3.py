"""Typed Query and Scan pages against boto3 on the same moto table.

Numbers are compared as exact decimals: the page form keeps every digit.

Usage: typed_page_boto3.py DRIVER (the moto endpoint is read from
$CORVABEL_MOTO_STATE_DIR/endpoint). Each page of the driver must hold the
items boto3's TypeDeserializer gives for the same request, and its cursor must
decode to boto3's LastEvaluatedKey.
"""

import base64
import json
import os
import subprocess
import sys
import uuid
from decimal import Decimal

import boto3
from boto3.dynamodb.types import Binary, TypeDeserializer


def plain(value):
    """boto3's value in the page form of the driver (numbers exact, sets sorted)."""
    if isinstance(value, Binary):
        return list(bytes(value))
    if isinstance(value, (set, frozenset)):
        return sorted(plain(v) for v in value)
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def marks(typed):
    """The type mark the page form gives a typed value (None when none)."""
    kind, inner = next(iter(typed.items()))
    if kind in ("SS", "NS", "BS", "B"):
        return kind
    if kind == "M":
        found = {k: marks(v) for k, v in inner.items()}
    elif kind == "L":
        found = {str(i): marks(v) for i, v in enumerate(inner)}
    else:
        return None
    found = {k: v for k, v in found.items() if v is not None}
    return found or None


def sorted_sets(value, typed):
    """The driver's arrays that came from sets, sorted like plain() sorts."""
    kind, inner = next(iter(typed.items()))
    if kind in ("SS", "NS", "BS"):
        return sorted(value)
    if kind == "M":
        return {k: sorted_sets(value[k], inner[k]) for k in inner}
    if kind == "L":
        return [sorted_sets(v, t) for v, t in zip(value, inner)]
    return value


def main():
    driver = sys.argv[1]
    with open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")) as f:
        endpoint = f.read().strip()
    ddb = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id="hollowbrookqz", aws_secret_access_key="hollowbrookqz")
    table = "typed-" + uuid.uuid4().hex[:8]
    ddb.create_table(
        TableName=table,
        AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                              {"AttributeName": "sk", "AttributeType": "N"},
                              {"AttributeName": "g", "AttributeType": "S"}],
        KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
        GlobalSecondaryIndexes=[{"IndexName": "by-g", "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}],
                                 "Projection": {"ProjectionType": "ALL"}}],
        BillingMode="PAY_PER_REQUEST")
    typed_items = {}
    for i in range(23):
        item = {
            "pk": {"S": "a" if i % 3 else "b"},
            "sk": {"N": str(i)},
            "g": {"S": "even" if i % 2 == 0 else "odd"},
            "price": {"N": "1.50" if i % 4 == 0 else "0%d" % i},
            "big": {"N": "12345678901234567890123456789012345678"},
            "dec": {"N": "0.1234567890123456789012345"},
            "nested": {"M": {"tags": {"SS": ["z", "y%d" % i]}, "deep": {"L": [{"BOOL": True}, {"NULL": True},
                                                                             {"N": "-0.25"}]}}},
            "blob": {"B": bytes([0, 255, i])},
            "nums": {"NS": ["3", "1.5", str(i + 10)]},
        }
        ddb.put_item(TableName=table, Item=item)
        typed_items[(item["pk"]["S"], item["sk"]["N"])] = item
    deserializer = TypeDeserializer()

    cases = [
        {"op": "query", "keyCondition": "#pk = :pk AND #sk > :sk", "keyNames": {"#pk": "pk", "#sk": "sk"},
         "keyValues": [[":pk", {"S": "a"}], [":sk", {"N": "2"}]], "filter": "#g = :g",
         "filterNames": {"#g": "g"}, "filterValues": [[":g", {"S": "odd"}]], "limit": 4, "forward": False},
        {"op": "query", "index": "by-g", "keyCondition": "#pk = :pk", "keyNames": {"#pk": "g"},
         "keyValues": [[":pk", {"S": "even"}]], "limit": 5},
        {"op": "scan", "filter": "price < :p", "filterValues": [[":p", {"N": "10"}]], "limit": 6},
        {"op": "scan"},
    ]
    failures = 0
    for case in cases:
        case["table"] = table
        request = {"TableName": table, "ConsistentRead": False, "ReturnConsumedCapacity": "INDEXES"}
        if "index" in case:
            request["IndexName"] = case["index"]
        if "limit" in case:
            request["Limit"] = case["limit"]
        if "filter" in case:
            request["FilterExpression"] = case["filter"]
        names = dict(case.get("keyNames", {}), **case.get("filterNames", {}))
        values = dict(case.get("keyValues", []) + case.get("filterValues", []))
        if case["op"] == "query":
            request["KeyConditionExpression"] = case["keyCondition"]
            if "forward" in case:
                request["ScanIndexForward"] = case["forward"]
        if names:
            request["ExpressionAttributeNames"] = names
        if values:
            request["ExpressionAttributeValues"] = values
        call = ddb.query if case["op"] == "query" else ddb.scan
        cursor = None
        pages = 0
        while True:
            pages += 1
            spec = dict(case, startKey=cursor)
            out = subprocess.run([driver, endpoint], input=json.dumps(spec), capture_output=True, text=True)
            if out.returncode != 0:
                print("driver failed:", out.stderr, file=sys.stderr)
                return 1
            page = json.loads(out.stdout, parse_float=Decimal, parse_int=Decimal)
            answer = call(**request)
            want = [plain({k: deserializer.deserialize(v) for k, v in item.items()}) for item in answer["Items"]]
            got = [{k: sorted_sets(v, typed_items[(item["pk"], str(item["sk"]))][k]) for k, v in item.items()}
                   for item in page["items"]]
            page_types = page.get("itemTypes") or [None] * len(page["items"])
            got_types = [t for t in page_types]
            want_types = [marks({"M": typed_items[(item["pk"], str(item["sk"]))]}) for item in page["items"]]
            lek = answer.get("LastEvaluatedKey")
            got_key = json.loads(base64.b64decode(page["lastEvaluatedKey"])) if page["lastEvaluatedKey"] else None
            checks = [("items", got, want), ("itemTypes", got_types, want_types), ("count", page["count"], answer["Count"]),
                      ("scannedCount", page["scannedCount"], answer["ScannedCount"]),
                      ("cursor", got_key, lek),
                      # Each call has its own id: only its presence is comparable.
                      ("requestId known", page["requestId"] not in ("", "unknown"), True)]
            for name, a, b in checks:
                if a != b:
                    failures += 1
                    print(f"{case['op']} {case.get('index', '')} page {pages}: {name} differs:\n  ours  {a}\n  boto3 {b}",
                          file=sys.stderr)
            if not lek:
                break
            cursor = page["lastEvaluatedKey"]
            request["ExclusiveStartKey"] = lek
        if "limit" in case and pages < 2:
            failures += 1
            print(f"{case['op']}: expected several pages, got {pages}", file=sys.stderr)
    print("typed pages:", "differ" if failures else "agree with boto3")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
