"""Fills moto_server with the table tab benchmark's tables through boto3.

  seed.py ENDPOINT

"rows100k": 100,000 small items (pk "p<i % 16>", sk i, a number, a text, a
flag). "wide60": 1,000 items of 60 attributes each (keys, then a00 … a57,
numbers and texts in turn), one Scan page. "tiny": one item (a light tab to switch from).
"""
import sys
from concurrent.futures import ThreadPoolExecutor

import boto3

endpoint = sys.argv[1]


def client():
    return boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                        aws_access_key_id="AKIDTEST", aws_secret_access_key="secret")


def create(dynamo, name):
    dynamo.create_table(
        TableName=name, BillingMode="PAY_PER_REQUEST",
        KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
        AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                              {"AttributeName": "sk", "AttributeType": "N"}])


def write(name, items):
    dynamo = client()
    for start in range(0, len(items), 25):
        pending = {name: [{"PutRequest": {"Item": item}} for item in items[start:start + 25]]}
        while pending:
            pending = dynamo.batch_write_item(RequestItems=pending).get("UnprocessedItems") or None


def small(i):
    return {"pk": {"S": f"p{i % 16}"}, "sk": {"N": str(i)}, "amount": {"N": f"{i * 7 % 100000}.25"},
            "label": {"S": f"row {i}"}, "open": {"BOOL": i % 3 == 0}}


def wide(i):
    item = {"pk": {"S": f"p{i % 8}"}, "sk": {"N": str(i)}}
    for a in range(58):
        item[f"a{a:02d}"] = {"N": str(i * 100 + a)} if a % 2 == 0 else {"S": f"value {i}-{a}"}
    return item


def main():
    dynamo = client()
    create(dynamo, "rows100k")
    create(dynamo, "wide60")
    create(dynamo, "tiny")
    write("tiny", [small(0)])
    write("wide60", [wide(i) for i in range(1000)])
    rows = [small(i) for i in range(100_000)]
    chunks = [rows[i:i + 5000] for i in range(0, len(rows), 5000)]
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda chunk: write("rows100k", chunk), chunks))


main()
