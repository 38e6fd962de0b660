#!/usr/bin/env python3
"""boto3 side of the Athena materialization benchmark.

Usage: boto3_results_csv.py ENDPOINT OUT. Reads every GetQueryResults page
of the query through the paginator, drops the first page's header row and
writes the rows with the csv module (header of column labels, None as an
empty field). Prints "seconds rows peakKiB" (VmHWM of this process).
"""
import csv
import re
import sys
import time

import boto3
from botocore.config import Config


def main():
    endpoint, out = sys.argv[1], sys.argv[2]
    client = boto3.client(
        "athena",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    started = time.perf_counter()
    rows = 0
    with open(out, "w", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        labels = None
        paginator = client.get_paginator("get_query_results")
        for page in paginator.paginate(QueryExecutionId="bench-query", PaginationConfig={"PageSize": 1000}):
            data = page["ResultSet"]["Rows"]
            if labels is None:
                labels = [c.get("Label") or c["Name"] for c in page["ResultSet"]["ResultSetMetadata"]["ColumnInfo"]]
                writer.writerow(labels)
                first = [d.get("VarCharValue") for d in data[0].get("Data", [])] if data else None
                if first == labels:
                    data = data[1:]
            for row in data:
                writer.writerow([d.get("VarCharValue") for d in row.get("Data", [])])
                rows += 1
    seconds = time.perf_counter() - started
    with open("/proc/self/status") as status:
        peak = re.search(r"VmHWM:\s*(\d+)", status.read()).group(1)
    print(f"{seconds} {rows} {peak}")


if __name__ == "__main__":
    main()
