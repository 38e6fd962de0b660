"""boto3's view of moto's Athena, for end-to-end tests to compare with.

  query ENDPOINT REGION ID     the QueryString of execution ID, as a JSON string
"""
import json
import sys

import boto3


def main():
    command, endpoint, region, query_id = sys.argv[1:5]
    client = boto3.client("athena", endpoint_url=endpoint, region_name=region,
                          aws_access_key_id="AKIDTEST", aws_secret_access_key="secret")
    if command == "query":
        execution = client.get_query_execution(QueryExecutionId=query_id)["QueryExecution"]
        print(json.dumps(execution["Query"]))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
