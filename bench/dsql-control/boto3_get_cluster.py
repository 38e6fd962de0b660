#!/usr/bin/env python3
"""boto3 side of the GetCluster benchmark: the same calls against the same stub.

Usage: boto3_get_cluster.py ENDPOINT CALLS. Prints "calls_per_second N".
"""
import sys
import time

import boto3
from botocore.config import Config


def main():
    endpoint, calls = sys.argv[1], int(sys.argv[2])
    client = boto3.client("dsql", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="bench",
                          aws_secret_access_key="bench", config=Config(retries={"max_attempts": 1}))
    client.get_cluster(identifier="bench")  # warm up the connection
    started = time.perf_counter()
    for _ in range(calls):
        client.get_cluster(identifier="bench")
    elapsed = time.perf_counter() - started
    print(f"calls_per_second {calls / elapsed:.0f}")


if __name__ == "__main__":
    main()
