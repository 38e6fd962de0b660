#!/usr/bin/env python3
"""boto3 side of the request-document Query benchmark.

Usage: boto3_query.py ENDPOINT PAGES ROUNDS. Each round sends PAGES Query
requests to the stub, one after another, and turns every item into Python
values with TypeDeserializer, as a script reading a table would. Prints one
line "items_per_second MIN MEDIAN MAX" over the rounds.
"""
import statistics
import sys
import time

import boto3
from boto3.dynamodb.types import TypeDeserializer
from botocore.config import Config


def main():
    endpoint, pages, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = boto3.client(
        "dynamodb",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(retries={"max_attempts": 1}),
    )
    deserializer = TypeDeserializer()
    request = {"TableName": "arn:aws:dynamodb:us-east-1:123456789012:table/bench",
               "KeyConditionExpression": "pk = :pk",
               "ExpressionAttributeValues": {":pk": {"S": "customer"}},
               "ConsistentRead": False, "ScanIndexForward": True, "ReturnConsumedCapacity": "NONE"}
    client.query(**request)  # warm up the connection
    rates = []
    for _ in range(rounds):
        started = time.perf_counter()
        items = []
        start_key = None
        for _ in range(pages):
            kwargs = dict(request, ExclusiveStartKey=start_key) if start_key else request
            page = client.query(**kwargs)
            items += [{k: deserializer.deserialize(v) for k, v in item.items()} for item in page["Items"]]
            start_key = page.get("LastEvaluatedKey")
        rates.append(len(items) / (time.perf_counter() - started))
    print(f"items_per_second {min(rates):.0f} {statistics.median(rates):.0f} {max(rates):.0f}")


if __name__ == "__main__":
    main()
