#!/usr/bin/env python3
"""boto3 side of the request-run benchmark.

Usage: boto3_get_items.py ENDPOINT COUNT ROUNDS. Each round sends COUNT
GetItem requests in sequence (one per key "k0", "k1", ...) and keeps the
items as a script would. Prints "items_per_second MIN MEDIAN MAX" over the
rounds, counting requests.
"""
import statistics
import sys
import time

import boto3
from botocore.config import Config


def main():
    endpoint, count, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = boto3.client(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    client.get_item(TableName="bench", Key={"pk": {"S": "warm"}})  # warm up the connection
    rates = []
    for _ in range(rounds):
        started = time.perf_counter()
        items = [client.get_item(TableName="bench", Key={"pk": {"S": f"k{i}"}}).get("Item") for i in range(count)]
        rates.append(len(items) / (time.perf_counter() - started))
    print(f"items_per_second {min(rates):.0f} {statistics.median(rates):.0f} {max(rates):.0f}")


if __name__ == "__main__":
    main()
