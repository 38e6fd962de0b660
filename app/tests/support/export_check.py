"""boto3's view of a table compared with the files of a full-table export.

  seed ENDPOINT REGION TABLE COUNT       create TABLE (pk S) and put COUNT items of mixed shapes through the
                                          typed client, numbers given as exact texts
  seed-typed ENDPOINT REGION TABLE        create TABLE (pk S) and put items whose binary, sets and maps shaped
                                          like a typed value no plain file can carry, beside ones it can
  check ENDPOINT REGION TABLE CSV JSONL_GZ
                                          compare both export files with a paginated Scan; prints "ok" or
                                          the first difference
"""
import csv
import gzip
import json
import sys

import boto3

BIG = "12345678901234567890123456789012345678"


def client_for(endpoint, region):
    return boto3.client("dynamodb", endpoint_url=endpoint, region_name=region,
                        aws_access_key_id="AKIDTEST", aws_secret_access_key="secret")


def item(i):
    out = {
        "pk": {"S": f"p{i:05d}"},
        "n": {"N": str(i)},
        "price": {"N": "1.50"},
        "big": {"N": BIG},
        "exp": {"N": "1E+3"},
        "flag": {"BOOL": i % 2 == 0},
        "nothing": {"NULL": True},
        "nested": {"M": {"inner": {"M": {"v": {"N": "2.50"}, "s": {"S": "x,\"y\"\nz"}}},
                         "list": {"L": [{"N": "1"}, {"S": "a"}, {"BOOL": True}, {"NULL": True},
                                        {"N": BIG}]}}},
    }
    # Texts that look like numbers, a number with an exponent, and names
    # equal but for case, each met first wherever the scan's order puts it.
    out["code"] = {"S": ["1.1", "1e5", "-0"][i % 3]}
    out["mant"] = {"N": "123456789012345678E-10"}
    case_name, case_value = [("NAME", "upper"), ("Name", "caps"), ("name", "lower")][i % 3]
    out[case_name] = {"S": case_value}
    if i % 3 == 0:
        out["Zeta"] = {"S": "only every third, with a comma, here"}
    if i % 5 == 0:
        out["tags"] = {"L": [{"S": "t1"}, {"M": {"k": {"N": "-0.001"}}}]}
    return out


def seed(client, table, count):
    client.create_table(TableName=table, AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                        KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}], BillingMode="PAY_PER_REQUEST")
    for start in range(0, count, 25):
        writes = [{"PutRequest": {"Item": item(i)}} for i in range(start, min(count, start + 25))]
        left = {table: writes}
        while left:
            left = client.batch_write_item(RequestItems=left).get("UnprocessedItems") or {}


def typed_item(i):
    """Twelve attributes a plain file loses the types of, and two it keeps."""
    out = {"pk": {"S": f"t{i:03d}"}, "n": {"N": str(i)},
           "kept": {"M": {"S": {"S": "two keys"}, "N": {"N": "1"}}},
           "listed": {"L": [{"M": {"k": {"S": "v"}}}]}}
    if i == 0:
        out["blob"] = {"B": b"\x00\x01"}
    if i == 3:
        out["deep"] = {"L": [{"M": {"inner": {"BS": [b"\x02"]}}}]}
    if i == 5:
        out["map_shaped"] = {"M": {"S": {"S": "reads back as a string"}}}
    if i % 2 == 0:
        out["nums"] = {"NS": ["1", "2.5"]}
    for k in range(1, 8):
        if i % k == 0:
            out[f"set{k:02d}"] = {"SS": ["a", "b"]}
    if i == 9:
        out["tags"] = {"SS": ["last"]}
    return out


def seed_typed(client, table):
    client.create_table(TableName=table, AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                        KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}], BillingMode="PAY_PER_REQUEST")
    for i in range(40):
        client.put_item(TableName=table, Item=typed_item(i))


def plain(value):
    """A typed value as the export writes it, numbers as ("N", text)."""
    (kind, inner), = value.items()
    if kind == "S":
        return inner
    if kind == "N":
        return ("N", inner)
    if kind == "BOOL":
        return inner
    if kind == "NULL":
        return None
    if kind == "M":
        return {k: plain(v) for k, v in inner.items()}
    if kind == "L":
        return [plain(v) for v in inner]
    raise ValueError(kind)


def exact_json(text):
    return json.loads(text, parse_float=lambda s: ("N", s), parse_int=lambda s: ("N", s))


def cell(value):
    (kind, inner), = value.items()
    if kind in ("S", "N"):
        return inner
    if kind == "BOOL":
        return "true" if inner else "false"
    if kind == "NULL":
        return ""
    return None  # compared as JSON


def check(client, table, csv_path, jsonl_path):
    items = {}
    for page in client.get_paginator("scan").paginate(TableName=table):
        for it in page["Items"]:
            items[it["pk"]["S"]] = it
    with gzip.open(jsonl_path, "rt", encoding="utf-8", newline="") as f:
        lines = f.read().split("\n")
    if lines[-1] != "":
        return "the JSON Lines do not end with a line feed"
    lines = lines[:-1]
    if len(lines) != len(items):
        return f"{len(lines)} JSON lines for {len(items)} items"
    seen = set()
    for line in lines:
        got = exact_json(line)
        want = items[got["pk"]]
        if got != {k: plain(v) for k, v in want.items()}:
            return f"JSON line differs: {line}"
        seen.add(got["pk"])
    if len(seen) != len(items):
        return "duplicate JSON lines"

    header = sorted({name for it in items.values() for name in it})
    with open(csv_path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    if rows[0] != header:
        return f"CSV header {rows[0]} is not {header}"
    if len(rows) - 1 != len(items):
        return f"{len(rows) - 1} CSV rows for {len(items)} items"
    for row in rows[1:]:
        record = dict(zip(header, row))
        want = items[record["pk"]]
        for name in header:
            if name not in want:
                if record[name] != "":
                    return f"{name} of {record['pk']} should be empty"
                continue
            expected = cell(want[name])
            if expected is None:
                if exact_json(record[name]) != plain(want[name]):
                    return f"{name} of {record['pk']}: {record[name]}"
            elif record[name] != expected:
                return f"{name} of {record['pk']}: {record[name]!r} is not {expected!r}"
    return "ok"


def main():
    command, endpoint, region, table = sys.argv[1:5]
    client = client_for(endpoint, region)
    if command == "seed":
        seed(client, table, int(sys.argv[5]))
        print("ok")
    elif command == "seed-typed":
        seed_typed(client, table)
        print("ok")
    elif command == "check":
        print(check(client, table, sys.argv[5], sys.argv[6]))


main()
