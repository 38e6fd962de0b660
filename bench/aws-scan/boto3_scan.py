#!/usr/bin/env python3
"""boto3 side of the Scan paging benchmark: pages through the same stub.

Usage: boto3_scan.py ENDPOINT SEGMENTS PAGES ROUNDS. Each round reads PAGES
pages from each of SEGMENTS parallel segments (one thread per segment, as
boto3's documentation suggests for parallel scans). Prints one line
"items_per_second MIN MEDIAN MAX" over the rounds.
"""
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import boto3
from botocore.config import Config


def page_through(client, segment, segments, pages):
    items = 0
    start_key = None
    for _ in range(pages):
        kwargs = {"TableName": "bench"}
        if segments > 1:
            kwargs["Segment"] = segment
            kwargs["TotalSegments"] = segments
        if start_key:
            kwargs["ExclusiveStartKey"] = start_key
        page = client.scan(**kwargs)
        items += len(page["Items"])
        start_key = page.get("LastEvaluatedKey")
    return items


def main():
    endpoint, segments, pages, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    client = boto3.client(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}, max_pool_connections=max(10, segments)),
    )
    client.scan(TableName="bench")  # warm up the connection
    rates = []
    with ThreadPoolExecutor(max_workers=segments) as pool:
        for _ in range(rounds):
            started = time.perf_counter()
            counts = pool.map(lambda s: page_through(client, s, segments, pages), range(segments))
            items = sum(counts)
            rates.append(items / (time.perf_counter() - started))
    print(f"items_per_second {min(rates):.0f} {statistics.median(rates):.0f} {max(rates):.0f}")


if __name__ == "__main__":
    main()
