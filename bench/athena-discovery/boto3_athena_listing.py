#!/usr/bin/env python3
"""boto3 side of the Athena discovery benchmark.

Usage: boto3_athena_listing.py URL REGIONS ROUNDS. Per round, every region
(comma-separated) is listed at once, each with 16 threads: its catalogues,
every catalogue's databases, every database's tables, its workgroups and
each workgroup's details. Prints "seconds S" per round.
"""
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import boto3
from botocore.config import Config


def list_region(url, region):
    client = boto3.client("athena", endpoint_url=url, region_name=region, aws_access_key_id="bench",
                          aws_secret_access_key="bench",
                          config=Config(retries={"max_attempts": 1}, max_pool_connections=16))
    tables = 0
    with ThreadPoolExecutor(16) as pool:
        catalogs = [c["CatalogName"] for c in client.list_data_catalogs()["DataCatalogsSummary"]]
        workgroups = pool.submit(lambda: [client.get_work_group(WorkGroup=w["Name"])
                                          for w in client.list_work_groups()["WorkGroups"]])
        databases = pool.map(lambda c: (c, [d["Name"] for d in client.list_databases(CatalogName=c)["DatabaseList"]]),
                             catalogs)
        pairs = [(c, d) for c, names in databases for d in names]
        for listed in pool.map(lambda p: client.list_table_metadata(CatalogName=p[0], DatabaseName=p[1]), pairs):
            tables += len(listed["TableMetadataList"])
        workgroups.result()
    return tables


def main():
    url, regions, rounds = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3])
    for _ in range(rounds):
        started = time.perf_counter()
        with ThreadPoolExecutor(len(regions)) as pool:
            list(pool.map(lambda r: list_region(url, r), regions))
        print(f"seconds {time.perf_counter() - started:.6f}", flush=True)


if __name__ == "__main__":
    main()
