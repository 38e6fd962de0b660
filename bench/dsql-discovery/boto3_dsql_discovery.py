#!/usr/bin/env python3
"""boto3 side of the DSQL discovery benchmark: the same calls on the same stub.

Usage: boto3_dsql_discovery.py ENDPOINT REGIONS ROUNDS. All regions at once,
each listing its pages one after another and then describing its clusters
with 4 threads. Prints "seconds S" per round and "clusters N" once.
"""
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import boto3
from botocore.config import Config


def client(endpoint, region):
    return boto3.client("dsql", endpoint_url=endpoint, region_name=region, aws_access_key_id="bench",
                        aws_secret_access_key="bench",
                        config=Config(retries={"max_attempts": 1}, max_pool_connections=8))


def discover(dsql):
    summaries, token = [], None
    while True:
        page = dsql.list_clusters(nextToken=token) if token else dsql.list_clusters()
        summaries.extend(page.get("clusters", []))
        token = page.get("nextToken")
        if not token:
            break
    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda s: dsql.get_cluster(identifier=s["identifier"]), summaries))


def main():
    endpoint, regions, rounds = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3])
    clients = [client(endpoint, region) for region in regions]
    for _ in range(rounds):
        started = time.perf_counter()
        with ThreadPoolExecutor(len(clients)) as pool:
            found = list(pool.map(discover, clients))
        print(f"seconds {time.perf_counter() - started:.4f}", flush=True)
    print(f"clusters {sum(len(f) for f in found)}")


if __name__ == "__main__":
    main()
