#!/usr/bin/env python3
"""boto3 side of the request-document truncate benchmark.

Usage: boto3_truncate.py ENDPOINT SEGMENTS THREADS. Scans every segment of
the stub's table for its keys, 1,000 at a time, and deletes each page's keys
with BatchWriteItem in batches of 25, the segments shared by THREADS threads
on one client. Prints "deleted COUNT in WALL_SECONDS".
"""
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import boto3
from botocore.config import Config

TABLE = "arn:aws:dynamodb:us-east-1:123456789012:table/Bench"


def main():
    endpoint, segments, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = boto3.client(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}, max_pool_connections=threads),
    )

    def truncate_segment(segment):
        deleted = 0
        start = None
        while True:
            request = {"TableName": TABLE, "Segment": segment, "TotalSegments": segments, "Limit": 1000,
                       "ProjectionExpression": "#k", "ExpressionAttributeNames": {"#k": "pk"}}
            if start:
                request["ExclusiveStartKey"] = start
            page = client.scan(**request)
            keys = [{"pk": item["pk"]} for item in page["Items"]]
            for first in range(0, len(keys), 25):
                chunk = keys[first:first + 25]
                client.batch_write_item(RequestItems={TABLE: [{"DeleteRequest": {"Key": k}} for k in chunk]})
                deleted += len(chunk)
            start = page.get("LastEvaluatedKey")
            if not start:
                return deleted

    started = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        deleted = sum(pool.map(truncate_segment, range(segments)))
    print(f"deleted {deleted} in {time.perf_counter() - started:.6f}", flush=True)


if __name__ == "__main__":
    main()
