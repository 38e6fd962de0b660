#!/usr/bin/env python3
"""Signs COUNT DSQL tokens with botocore at a fixed clock and credentials;
prints the seconds the signing took (client creation excluded).
Usage: botocore_tokens.py COUNT"""
import datetime
import sys
import time
from unittest import mock

import botocore.session


def main():
    count = int(sys.argv[1])
    client = botocore.session.get_session().create_client(
        "dsql", region_name="us-east-1", aws_access_key_id="AKIDEXAMPLE",
        aws_secret_access_key="wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", aws_session_token="FwoGZXIvYXdzEXAMPLE")
    when = datetime.datetime(2026, 1, 1, 12, 0, 0)
    host = "abcdefghijklmnopqrstuvwxyz.dsql.us-east-1.on.aws"
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        client.generate_db_connect_auth_token(host, "us-east-1", ExpiresIn=300)  # warm-up
        start = time.perf_counter()
        for _ in range(count):
            client.generate_db_connect_auth_token(host, "us-east-1", ExpiresIn=300)
        print(time.perf_counter() - start)


if __name__ == "__main__":
    main()
