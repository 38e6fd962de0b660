"""boto3's side of the onboarding's window test, against moto_server.

  tables ENDPOINT REGION PREFIX COUNT     COUNT tables PREFIX00.. (pk S, on demand) in REGION
  put ENDPOINT REGION TABLE COUNT         COUNT items pk "k<i>" into TABLE
"""
import sys

import boto3


def client(endpoint, region):
    return boto3.client("dynamodb", endpoint_url=endpoint, region_name=region,
                        aws_access_key_id="AKIDTEST", aws_secret_access_key="secret")


def main():
    command, endpoint, region = sys.argv[1:4]
    dynamo = client(endpoint, region)
    if command == "tables":
        prefix, count = sys.argv[4], int(sys.argv[5])
        for i in range(count):
            dynamo.create_table(
                TableName=f"{prefix}{i:02d}", BillingMode="PAY_PER_REQUEST",
                KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}])
    elif command == "put":
        table, count = sys.argv[4], int(sys.argv[5])
        for i in range(count):
            dynamo.put_item(TableName=table, Item={"pk": {"S": f"k{i}"}, "note": {"S": f"item {i}"}})
    else:
        raise SystemExit(f"unknown command {command}")
    print("null")


if __name__ == "__main__":
    main()
