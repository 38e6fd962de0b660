#!/usr/bin/env python3
"""Checks dsql-probe end to end: its tokens against botocore's, its route and
error records, and its failure exit."""
import datetime
import json
import os
import subprocess
import sys
from unittest import mock

from probe_checks import check, failures, report

PROBE = sys.argv[1]
ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc"


def probe(*args, stdin="", env=None):
    return subprocess.run([PROBE, *args], input=stdin, capture_output=True, text=True, env=env, timeout=30)


def check_tokens():
    try:
        import botocore.session
    except ImportError:
        print("botocore not available: token comparison skipped")
        return
    session = botocore.session.get_session()
    epoch = 1767225600
    when = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).replace(tzinfo=None)
    for user, session_token in (("admin", None), ("Admin", "FwoGZXIvYXdzE+/x="), ("reader", None)):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="AKIDEXAMPLE", AWS_SECRET_ACCESS_KEY="wJalrXUtnFEMI/K7MDENG")
        env.pop("AWS_SESSION_TOKEN", None)
        if session_token:
            env["AWS_SESSION_TOKEN"] = session_token
        host = "abc.dsql.us-east-1.on.aws"
        client = session.create_client("dsql", region_name="us-east-1", aws_access_key_id="AKIDEXAMPLE",
                                       aws_secret_access_key="wJalrXUtnFEMI/K7MDENG", aws_session_token=session_token)
        with mock.patch("botocore.auth.get_current_datetime", return_value=when):
            make = client.generate_db_connect_admin_auth_token if user == "admin" else \
                client.generate_db_connect_auth_token
            want = make(host, "us-east-1", ExpiresIn=300)
        out = probe("token", ARN, user, host, str(epoch), env=env)
        check(f"token {user} exit", out.returncode, 0)
        if out.stdout.strip() != want:
            failures.append(f"token {user}: differs from botocore")


def check_route():
    network = {"clusterArn": "", "route": "privateLinkNoPrivateDns",
               "endpointServiceName": "com.amazonaws.us-east-1.dsql-fnh4", "vpcEndpointHost": "[fd00::01]",
               "tokenHost": "dsqlHost"}
    out = probe("route", ARN, json.dumps(network))
    check("route exit", out.returncode, 0)
    check("route", json.loads(out.stdout), {
        "dialHost": "fd00::1", "tlsServerName": "abc.dsql-fnh4.us-east-1.on.aws",
        "tokenHost": "abc.dsql.us-east-1.on.aws", "options": "-c amzn-cluster-id=abc", "port": 5432,
        "kind": "privateLinkNoPrivateDns"})
    out = probe("route", ARN, '{"clusterArn":"","route":"public"}', "db.example.com")
    check("public route", json.loads(out.stdout)["options"], None)
    check("public route dial", json.loads(out.stdout)["dialHost"], "db.example.com")
    out = probe("route", ARN, '{"clusterArn":"","route":"privateLinkPrivateDns"}')
    check("route failure exit", out.returncode, 1)
    check("route failure text", out.stderr.strip(),
          "PrivateLink routes need the cluster's endpoint service name (endpointServiceName), for example "
          "com.amazonaws.us-east-1.dsql-fnh4.")


def check_error():
    record = json.dumps({"code": "28000", "message": "role is not mapped", "detail": "wrong user to action mapping",
                         "hint": None})
    out = probe("error", "startup", "app", "arn:aws:iam::123456789012:user/dev", stdin=record)
    check("error exit", out.returncode, 0)
    got = json.loads(out.stdout)
    check("error kind", got["kind"], "authentication")
    check("error display", got["display"], "role is not mapped")
    check("error guidance", got["guidance"],
          "The database role app is not mapped to your IAM identity. An admin can map it with: AWS IAM GRANT app TO "
          "'arn:aws:iam::123456789012:user/dev';")
    check("error awsError message", got["awsError"]["message"], "28000: role is not mapped")
    check("error awsError operation", got["awsError"]["operation"], "Query")
    check("error awsError kind", got["awsError"]["failureKind"], "service")
    out = probe("error", "other", stdin=json.dumps({"code": "25P02", "message": "aborted"}))
    check("failed transaction", json.loads(out.stdout)["kind"], "failedTransaction")
    out = probe("error", "write", stdin=json.dumps({"code": "XX000", "message": "unavailable"}))
    check("unknown outcome", json.loads(out.stdout)["kind"], "unknownOutcome")
    out = probe("token", "arn:aws:dsql:us-east-1:1:cluster/a", "admin", "h", "0",
                env=dict(os.environ, AWS_ACCESS_KEY_ID="A", AWS_SECRET_ACCESS_KEY="S"))
    check("bad arn exit", out.returncode, 1)
    check("bad arn text", out.stderr.strip(),
          'Invalid cluster ARN "arn:aws:dsql:us-east-1:1:cluster/a": the account "1" is not a 12-digit AWS account ID')


check_tokens()
check_route()
check_error()
sys.exit(report())
