#!/usr/bin/env python3
"""boto3 side of the request-run benchmark.

Usage: boto3_get_items.py ENDPOINT COUNT. Makes one client and warms its
connection, then for each line read from its standard input sends COUNT
GetItem requests in sequence (one per key "k0", "k1", ...), keeps the items
as a script would, and prints "items_per_second RATE" for that round,
counting requests. Ends with its input.
"""
import sys
import time

import boto3
from botocore.config import Config


def main():
    endpoint, count = sys.argv[1], int(sys.argv[2])
    client = boto3.client(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    client.get_item(TableName="bench", Key={"pk": {"S": "warm"}})  # warm up the connection
    for _ in sys.stdin:
        started = time.perf_counter()
        items = [client.get_item(TableName="bench", Key={"pk": {"S": f"k{i}"}}).get("Item") for i in range(count)]
        print(f"items_per_second {len(items) / (time.perf_counter() - started):.0f}", flush=True)


if __name__ == "__main__":
    main()
