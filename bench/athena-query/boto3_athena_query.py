#!/usr/bin/env python3
"""boto3 side of the athena.query benchmark.

Usage: boto3_athena_query.py ENDPOINT ROWS ROUNDS. Each round starts a
query, polls GetQueryExecution until it succeeded, reads every result page
through the GetQueryResults paginator and turns each row into a dict keyed
by column label, as a script collecting a query's rows would. Prints one
line "items_per_second MIN MEDIAN MAX" (rows) over the rounds.
"""
import statistics
import sys
import time

import boto3
from botocore.config import Config


def collect(client):
    query_id = client.start_query_execution(QueryString="SELECT * FROM orders")["QueryExecutionId"]
    while True:
        state = client.get_query_execution(QueryExecutionId=query_id)["QueryExecution"]["Status"]["State"]
        if state not in ("QUEUED", "RUNNING"):
            break
    assert state == "SUCCEEDED", state
    rows = []
    paginator = client.get_paginator("get_query_results")
    for page in paginator.paginate(QueryExecutionId=query_id, PaginationConfig={"PageSize": 1000}):
        names = [c.get("Label") or c["Name"] for c in page["ResultSet"]["ResultSetMetadata"]["ColumnInfo"]]
        for row in page["ResultSet"]["Rows"]:
            rows.append(dict(zip(names, [d.get("VarCharValue") for d in row.get("Data", [])])))
    return rows


def main():
    endpoint, expected, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = boto3.client(
        "athena",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    client.get_query_execution(QueryExecutionId="warm-up")  # open the connection
    rates = []
    for _ in range(rounds):
        started = time.perf_counter()
        rows = collect(client)
        elapsed = time.perf_counter() - started
        assert len(rows) == expected, len(rows)
        rates.append(len(rows) / elapsed)
    print(f"items_per_second {min(rates):.0f} {statistics.median(rates):.0f} {max(rates):.0f}")


if __name__ == "__main__":
    main()
