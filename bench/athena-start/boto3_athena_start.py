#!/usr/bin/env python3
"""boto3 side of the Athena start benchmark.

Usage: boto3_athena_start.py STS_ENDPOINT ATHENA_ENDPOINT STARTS ROUNDS. Each
round makes STARTS starts one after another, each a GetCallerIdentity then a
StartQueryExecution, with clients made once. Prints one line
"ms_per_start MIN MEDIAN MAX" over the rounds.
"""
import statistics
import sys
import time

import boto3
from botocore.config import Config


def main():
    sts_endpoint, athena_endpoint, starts, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    session = boto3.session.Session(aws_access_key_id="bench", aws_secret_access_key="bench",
                                    region_name="us-east-1")
    config = Config(retries={"max_attempts": 1})
    sts = session.client("sts", endpoint_url=sts_endpoint, config=config)
    athena = session.client("athena", endpoint_url=athena_endpoint, config=config)
    sts.get_caller_identity()  # warm up both connections
    athena.start_query_execution(QueryString="select 1")
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        for _ in range(starts):
            assert sts.get_caller_identity()["Account"]
            assert athena.start_query_execution(
                QueryString="SELECT *\nFROM (\nselect 1\n) AS corvabel_limited_query\nLIMIT 100",
                QueryExecutionContext={"Catalog": "cat", "Database": "db"})["QueryExecutionId"]
        times.append((time.perf_counter() - started) * 1000 / starts)
    print(f"ms_per_start {min(times):.3f} {statistics.median(times):.3f} {max(times):.3f}")


if __name__ == "__main__":
    main()
