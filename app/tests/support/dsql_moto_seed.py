#!/usr/bin/env python3
"""Seeds moto_server for the DSQL cluster command tests.

Usage: dsql_moto_seed.py MOTO_ENDPOINT REGION. Creates a tagged DSQL cluster
and, in a new VPC, an interface endpoint of the cluster's VPC endpoint
service. Prints one JSON line: arn, identifier, serviceName, dnsName.
"""
import json
import sys

import boto3

endpoint, region = sys.argv[1], sys.argv[2]
options = dict(endpoint_url=endpoint, region_name=region, aws_access_key_id="seed", aws_secret_access_key="seed")
dsql = boto3.client("dsql", **options)
cluster = dsql.create_cluster(deletionProtectionEnabled=True, tags={"zone": "b", "app": "orders"})
service = dsql.get_vpc_endpoint_service_name(identifier=cluster["identifier"])["serviceName"]
ec2 = boto3.client("ec2", **options)
vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.1.0/24")["Subnet"]["SubnetId"]
created = ec2.create_vpc_endpoint(VpcId=vpc, ServiceName=service, VpcEndpointType="Interface", SubnetIds=[subnet])
print(json.dumps({"arn": cluster["arn"], "identifier": cluster["identifier"], "serviceName": service,
                  "dnsName": created["VpcEndpoint"]["DnsEntries"][0]["DnsName"]}))
