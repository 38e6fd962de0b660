#!/usr/bin/env python3
"""boto3 side of the table page benchmark: one Scan page from the stub,
its items through TypeDeserializer, the page through json.dumps.

Usage: boto3_table_page.py ENDPOINT ROUNDS. Prints "items_per_second N".
"""
import base64
import json
import sys
import time
from decimal import Decimal

import boto3
from boto3.dynamodb.types import Binary, TypeDeserializer
from botocore.config import Config


def plain(value):
    if isinstance(value, Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, (set, frozenset)):
        return list(value)
    if isinstance(value, Binary):
        return list(bytes(value))
    raise TypeError(type(value))


def main():
    endpoint, rounds = sys.argv[1], int(sys.argv[2])
    client = boto3.client(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    deserializer = TypeDeserializer()
    client.scan(TableName="bench")  # warm up the connection
    items = 0
    started = time.perf_counter()
    for _ in range(rounds):
        page = client.scan(TableName="bench", ConsistentRead=False, ReturnConsumedCapacity="INDEXES")
        out = {
            "items": [{k: deserializer.deserialize(v) for k, v in item.items()} for item in page["Items"]],
            "count": page["Count"],
            "scannedCount": page["ScannedCount"],
            "lastEvaluatedKey": base64.b64encode(json.dumps(page["LastEvaluatedKey"]).encode()).decode(),
            "requestId": page["ResponseMetadata"].get("RequestId", "unknown"),
        }
        json.dumps(out, default=plain)
        items += len(page["Items"])
    elapsed = time.perf_counter() - started
    print(f"items_per_second {items / elapsed:.0f}")


if __name__ == "__main__":
    main()
