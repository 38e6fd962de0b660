#!/usr/bin/env python3
"""botocore side of the Athena results benchmark.

Usage: botocore_results.py ENDPOINT PAGES ROUNDS. Each round sends PAGES
GetQueryResults requests to the stub, one after another, following
NextToken, and keeps every row's cells as a script reading results would.
Prints one line "items_per_second MIN MEDIAN MAX" (rows) over the rounds.
"""
import statistics
import sys
import time

import botocore.session
from botocore.config import Config


def main():
    endpoint, pages, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = botocore.session.get_session().create_client(
        "athena",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    client.get_query_results(QueryExecutionId="bench", MaxResults=1000)  # warm up the connection
    rates = []
    for _ in range(rounds):
        started = time.perf_counter()
        rows = []
        token = None
        for _ in range(pages):
            kwargs = {"QueryExecutionId": "bench", "MaxResults": 1000}
            if token:
                kwargs["NextToken"] = token
            page = client.get_query_results(**kwargs)
            columns = [c.get("Label") or c.get("Name") for c in page["ResultSet"]["ResultSetMetadata"]["ColumnInfo"]]
            rows += [[d.get("VarCharValue") for d in row.get("Data", [])] for row in page["ResultSet"]["Rows"]]
            token = page.get("NextToken")
        assert columns
        rates.append(len(rows) / (time.perf_counter() - started))
    print(f"items_per_second {min(rates):.0f} {statistics.median(rates):.0f} {max(rates):.0f}")


if __name__ == "__main__":
    main()
