#!/usr/bin/env python3
"""boto3 side of the table list benchmark.

Usage: boto3_list_tables.py ENDPOINT TABLES ROUNDS. Each round lists every
table name of the stub with boto3's ListTables paginator (the service's pages
of 100), collecting the names. Prints one line "seconds MIN MEDIAN MAX".
"""
import statistics
import sys
import time

import boto3
from botocore.config import Config


def main():
    endpoint, tables, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = boto3.client(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    client.list_tables()  # warm up the connection
    paginator = client.get_paginator("list_tables")
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        names = []
        for page in paginator.paginate():
            names += page["TableNames"]
        times.append(time.perf_counter() - started)
        if len(names) != tables:
            print(f"boto3 listed {len(names)} tables, not {tables}")
            return
    print(f"seconds {min(times):.6f} {statistics.median(times):.6f} {max(times):.6f}")


if __name__ == "__main__":
    main()
