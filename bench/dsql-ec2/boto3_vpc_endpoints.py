#!/usr/bin/env python3
"""boto3 side of the EC2 page benchmark: the same page asked for as often.

Usage: boto3_vpc_endpoints.py ENDPOINT SERVICE CALLS. Prints
"pages_per_second N" and "endpoints M" (of the last page).
"""
import sys
import time

import boto3
from botocore.config import Config


def main():
    endpoint, service, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ec2 = boto3.client("ec2", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="AKIDBENCH",
                       aws_secret_access_key="bench", config=Config(retries={"max_attempts": 1}))
    filters = [{"Name": "service-name", "Values": [service]}]
    ec2.describe_vpc_endpoints(Filters=filters)  # warm up the connection
    started = time.perf_counter()
    for _ in range(calls):
        page = ec2.describe_vpc_endpoints(Filters=filters)
    elapsed = time.perf_counter() - started
    print(f"pages_per_second {calls / elapsed:.1f}")
    print(f"endpoints {len(page['VpcEndpoints'])}")


if __name__ == "__main__":
    main()
