#!/usr/bin/env python3
"""Reference DSQL authentication tokens from botocore for a seeded table.

One case a line, fields hex-encoded and separated by blanks: host, region,
user, access key id, secret key, session token ("-" when none), signing time
in Unix seconds, then botocore's token. The signing time is frozen by
patching botocore.auth.get_current_datetime; the lifetime is 300 s.
"""
import datetime
import random
import string
import sys
from unittest import mock

import botocore.auth
import botocore.session


def h(text):
    return text.encode("utf-8").hex() or "-"


PARTITIONS = [
    ("on.aws", ["us-east-1", "eu-west-2", "ap-southeast-1"]),
    ("on.amazonwebservices.com.cn", ["cn-north-1", "cn-northwest-1"]),
    ("on.aws", ["us-gov-west-1", "us-gov-east-1"]),
]


def main():
    rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 36)
    session = botocore.session.get_session()
    lower = string.ascii_lowercase + string.digits
    for i in range(int(sys.argv[2]) if len(sys.argv) > 2 else 48):
        suffix, regions = PARTITIONS[i % 3]
        region = rng.choice(regions)
        cluster = "".join(rng.choice(lower) for _ in range(rng.randint(1, 26)))
        shape = (i // 3) % 4
        if shape == 0:
            host = f"{cluster}.dsql.{region}.{suffix}"
        elif shape == 1:
            host = f"{cluster}.dsql-{''.join(rng.choice(lower) for _ in range(4))}.{region}.{suffix}"
        elif shape == 2:
            host = ".".join(str(rng.randint(0, 255)) for _ in range(4))
        else:
            host = f"[fd00:{rng.randint(0, 65535):x}::{rng.randint(1, 65535):x}]"
        if rng.random() < 0.2:
            host = host.upper()
        user = ["admin", "Admin", "reader", "app_user"][(i // 12) % 4]
        akid = "AKIA" + "".join(rng.choice(string.ascii_uppercase + string.digits) for _ in range(16))
        secret = "".join(rng.choice(string.ascii_letters + string.digits + "+/") for _ in range(40))
        token = None
        if i % 2 == 1:
            token = "".join(rng.choice(string.ascii_letters + string.digits + "+/=") for _ in range(rng.randint(20, 300)))
        epoch = rng.randint(1_500_000_000, 2_000_000_000)
        client = session.create_client("dsql", region_name=region, aws_access_key_id=akid,
                                       aws_secret_access_key=secret, aws_session_token=token)
        when = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).replace(tzinfo=None)
        with mock.patch("botocore.auth.get_current_datetime", return_value=when):
            if user == "admin":
                out = client.generate_db_connect_admin_auth_token(host, region, ExpiresIn=300)
            else:
                out = client.generate_db_connect_auth_token(host, region, ExpiresIn=300)
        print(" ".join([h(host), h(region), h(user), h(akid), h(secret), h(token or ""), h(str(epoch)), h(out)]))


if __name__ == "__main__":
    main()
