#!/usr/bin/env python3
"""boto3 side of the Scan paging benchmark: pages through the same stub.

Usage: boto3_scan.py ENDPOINT PAGES ROUNDS. Prints "items_per_second N".
"""
import sys
import time

import boto3
from botocore.config import Config


def main():
    endpoint, pages, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = boto3.client(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    client.scan(TableName="bench")  # warm up the connection
    items = 0
    started = time.perf_counter()
    for _ in range(rounds):
        start_key = None
        for _ in range(pages):
            kwargs = {"TableName": "bench"}
            if start_key:
                kwargs["ExclusiveStartKey"] = start_key
            page = client.scan(**kwargs)
            items += len(page["Items"])
            start_key = page.get("LastEvaluatedKey")
    elapsed = time.perf_counter() - started
    print(f"items_per_second {items / elapsed:.0f}")


if __name__ == "__main__":
    main()
