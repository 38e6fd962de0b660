#!/usr/bin/env python3
"""boto3 side of the request-document listTables benchmark.

Usage: boto3_list_tables.py ENDPOINT PAGE_SIZE ROUNDS. Each round lists every
table name of the stub with boto3's ListTables paginator in pages of
PAGE_SIZE, collecting the names as a script would. Prints one line
"items_per_second MIN MEDIAN MAX" over the rounds, counting pages.
"""
import statistics
import sys
import time

import boto3
from botocore.config import Config


def main():
    endpoint, page_size, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = boto3.client(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    client.list_tables(Limit=page_size)  # warm up the connection
    paginator = client.get_paginator("list_tables")
    rates = []
    for _ in range(rounds):
        started = time.perf_counter()
        names, pages = [], 0
        for page in paginator.paginate(PaginationConfig={"PageSize": page_size}):
            names += page["TableNames"]
            pages += 1
        rates.append(pages / (time.perf_counter() - started))
    print(f"items_per_second {min(rates):.0f} {statistics.median(rates):.0f} {max(rates):.0f}")


if __name__ == "__main__":
    main()
