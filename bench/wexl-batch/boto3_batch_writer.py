#!/usr/bin/env python3
"""boto3 side of the request-document batchWrite benchmark.

Usage: boto3_batch_writer.py ENDPOINT ITEMS ROUNDS. Each round writes ITEMS
puts ({"pk": "item-NNNNN", "n": i}) through boto3's batch_writer on the
stub. Prints one line per round: "round WALL_SECONDS CPU_SECONDS".
"""
import sys
import time

import boto3
from botocore.config import Config


def main():
    endpoint, items, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    table = boto3.resource(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    ).Table("arn:aws:dynamodb:us-east-1:123456789012:table/Bench")
    for _ in range(rounds):
        wall, cpu = time.perf_counter(), time.process_time()
        with table.batch_writer() as writer:
            for i in range(items):
                writer.put_item(Item={"pk": f"item-{i:05d}", "n": i})
        print(f"round {time.perf_counter() - wall:.6f} {time.process_time() - cpu:.6f}", flush=True)


if __name__ == "__main__":
    main()
