#!/usr/bin/env python3
"""boto3 side of the table list benchmark.

Usage: boto3_list_tables.py ENDPOINT TABLES. Lists every table name of the
stub twice with boto3's ListTables paginator (the service's pages of 100),
collecting the names, as a script keeping a region's table list would. Prints
"baseline MIB", the resident memory once the client is made (before any
listing), "seconds FIRST LATER" and "peak MIB", the high-water mark of its
resident memory.
"""
import sys
import time

import boto3
from botocore.config import Config


def status_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    endpoint, tables = sys.argv[1], int(sys.argv[2])
    client = boto3.client(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    paginator = client.get_paginator("list_tables")
    print(f"baseline {status_mib('VmRSS:'):.2f}")
    times = []
    for _ in range(2):
        started = time.perf_counter()
        names = []
        for page in paginator.paginate():
            names += page["TableNames"]
        times.append(time.perf_counter() - started)
        if len(names) != tables:
            print(f"boto3 listed {len(names)} tables, not {tables}")
            sys.exit(1)
    print(f"seconds {times[0]:.6f} {times[1]:.6f}")
    print(f"peak {status_mib('VmHWM:'):.2f}")


if __name__ == "__main__":
    main()
