"""boto3's side of the table tab's window test, against moto_server. Every
answer is one JSON line on stdout; numbers stay the digit strings DynamoDB
sends ("N"), so nothing passes through a double.

  create ENDPOINT TABLE                      table with pk (S) and sk (N), on demand
  seed ENDPOINT TABLE COUNT PAD              COUNT items: pk "p<i % 4>", sk i, a 38-digit big,
                                             n53 = 9007199254740993 + 2*i and a PAD-byte string
  seed-plain ENDPOINT TABLE COUNT           COUNT small items: pk "p<i % 4>", sk i, note "item <i>"
  seed-typed ENDPOINT TABLE                  two items for the inspector: t/1 with a map, a list of an
                                             exact decimal (a_vals), a string set (a_tags, both named to be
                                             the grid's first columns) and binary; w/<38-digit decimal>
  pages ENDPOINT TABLE                       item count of every page of a paginated Scan
  query ENDPOINT TABLE JSON                  "pk/sk" of every item of a paginated Query (JSON: Query arguments)
  items ENDPOINT TABLE                       every item of a paginated Scan in DynamoDB's typed form
  get ENDPOINT TABLE PK SK                   the item in DynamoDB's typed form, or null
                                             (binary values in base64)
  exists ENDPOINT TABLE                      true while the table is listed, else false

The tables are in us-east-1, or in the region DYNAMO_PEER_REGION names.
"""
import base64
import json
import os
import sys

import boto3

REGION = os.environ.get("DYNAMO_PEER_REGION") or "us-east-1"


def client(endpoint):
    return boto3.client("dynamodb", endpoint_url=endpoint, region_name=REGION,
                        aws_access_key_id="AKIDTEST", aws_secret_access_key="secret")


EXACT = "0.1234567890123456789012345"
WIDE_KEY = "1.2345678901234567890123456789012345678"


def binary_as_base64(value):
    """Binary values (bytes from boto3) as their base64 text."""
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(value).decode()
    raise TypeError(type(value))


def big_of(i):
    return "12345678901234567890" + f"{i:018d}"


def n53_of(i):
    return str(9007199254740993 + 2 * i)


def main():
    command, endpoint, table = sys.argv[1:4]
    dynamo = client(endpoint)
    if command == "create":
        dynamo.create_table(
            TableName=table, BillingMode="PAY_PER_REQUEST",
            KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
            AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                                  {"AttributeName": "sk", "AttributeType": "N"}])
        print("null")
    elif command == "seed":
        count, pad = int(sys.argv[4]), int(sys.argv[5])
        requests = []
        for i in range(count):
            item = {"pk": {"S": f"p{i % 4}"}, "sk": {"N": str(i)}, "big": {"N": big_of(i)},
                    "n53": {"N": n53_of(i)}, "note": {"S": f"item {i}"}}
            if pad:
                item["pad"] = {"S": "x" * pad}
            requests.append({"PutRequest": {"Item": item}})
        for start in range(0, len(requests), 25):
            pending = {table: requests[start:start + 25]}
            while pending:
                pending = dynamo.batch_write_item(RequestItems=pending).get("UnprocessedItems") or None
        print("null")
    elif command == "seed-plain":
        for i in range(int(sys.argv[4])):
            dynamo.put_item(TableName=table, Item={"pk": {"S": f"p{i % 4}"}, "sk": {"N": str(i)}, "note": {"S": f"item {i}"}})
        print("null")
    elif command == "seed-typed":
        dynamo.put_item(TableName=table, Item={
            "pk": {"S": "t"}, "sk": {"N": "1"},
            "address": {"M": {"city": {"S": "東京"}, "zip": {"S": "100"}}},
            "a_vals": {"L": [{"N": EXACT}, {"N": "1"}]},
            "a_tags": {"SS": ["a", "b"]},
            "blob": {"B": b"\x00\xff"}})
        dynamo.put_item(TableName=table, Item={"pk": {"S": "w"}, "sk": {"N": WIDE_KEY}, "note": {"S": "wide"}})
        print("null")
    elif command == "count":
        pages = dynamo.get_paginator("scan").paginate(TableName=table, Select="COUNT", ConsistentRead=True)
        print(json.dumps(sum(page["Count"] for page in pages)))
    elif command == "pages":
        sizes = [len(page["Items"]) for page in dynamo.get_paginator("scan").paginate(TableName=table)]
        print(json.dumps(sizes))
    elif command == "items":
        print(json.dumps([item for page in dynamo.get_paginator("scan").paginate(TableName=table) for item in page["Items"]],
                         default=binary_as_base64))
    elif command == "query":
        pages = dynamo.get_paginator("query").paginate(TableName=table, **json.loads(sys.argv[4]))
        print(json.dumps([item["pk"]["S"] + "/" + item["sk"]["N"] for page in pages for item in page["Items"]]))
    elif command == "get":
        reply = dynamo.get_item(TableName=table, Key={"pk": {"S": sys.argv[4]}, "sk": {"N": sys.argv[5]}},
                                ConsistentRead=True)
        print(json.dumps(reply.get("Item"), default=binary_as_base64))
    elif command == "exists":
        names = [name for page in dynamo.get_paginator("list_tables").paginate() for name in page["TableNames"]]
        print(json.dumps(table in names))
    else:
        sys.exit(f"unknown command {command}")


main()
