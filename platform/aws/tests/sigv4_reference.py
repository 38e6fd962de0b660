#!/usr/bin/env python3
"""Reference signatures from botocore for a seeded random table of requests.

Prints one case a line; every field is hex-encoded and fields are separated by
blanks. Inputs come first, then botocore's results, so the C++ test can
rebuild each request, sign it and compare byte for byte.
"""
import datetime
import random
import sys
from unittest import mock

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

UNRESERVED = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~"
PATH_PIECES = ["a", "b", "Items", "x y", "%20", "%2F", "%41", ".", "..", "", "~u", "ä", "!$&'()*+,;=:@",
               "emoji\U0001F600", "%25"]


def h(text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return text.hex() or "-"


def rand_text(rng, alphabet, lo, hi):
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi)))


def rand_path(rng):
    if rng.random() < 0.1:
        return "/"
    segs = [rng.choice(PATH_PIECES) for _ in range(rng.randint(1, 5))]
    path = "/" + "/".join(segs)
    if rng.random() < 0.3:
        path += "/"
    # The wire path is percent-encoded except for the deliberate %XX pieces.
    out = []
    for ch in path:
        if ch in UNRESERVED or ch in "/%!$&'()*+,;=:@":
            out.append(ch)
        else:
            out.extend("%%%02X" % b for b in ch.encode("utf-8"))
    return "".join(out)


def rand_query(rng):
    if rng.random() < 0.3:
        return ""
    pairs = []
    for _ in range(rng.randint(1, 4)):
        k = rand_text(rng, UNRESERVED + " /=&é", 1, 6)
        v = rand_text(rng, UNRESERVED + " /=&+é", 0, 8)
        ek = botocore.utils.percent_encode(k)
        ev = botocore.utils.percent_encode(v)
        pairs.append(ek if (rng.random() < 0.1 and not v) else f"{ek}={ev}")
    return "&".join(pairs)


def rand_headers(rng):
    names = ["Content-Type", "X-Amz-Target", "X-Custom-Thing", "Accept", "user-agent", "Connection",
             "x-amz-meta-Note", "Expect", "Range"]
    chosen = rng.sample(names, rng.randint(0, 5))
    headers = {}
    for name in chosen:
        headers[name] = rng.choice(["", " "]) + rand_text(rng, UNRESERVED + "  \t;/=,", 0, 12) + rng.choice(["", "  "])
    if rng.random() < 0.2:
        headers["Host"] = rng.choice(["example.com", "Other.Host:8443"])
    return headers


def fixed_time(epoch):
    dt = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).replace(tzinfo=None)
    return mock.patch.object(botocore.auth, "get_current_datetime", return_value=dt)


def common(rng):
    method = rng.choice(["GET", "POST", "PUT", "DELETE", "HEAD", "get"])
    scheme = rng.choice(["https", "https", "http"])
    host = rng.choice(["dynamodb.us-east-1.amazonaws.com", "sts.amazonaws.com", "127.0.0.1",
                       "bucket.s3.eu-west-1.amazonaws.com", "abc.dsql.us-east-1.on.aws"])
    port = rng.choice([0, 0, 0, 443, 80, 8443])
    path = rand_path(rng)
    query = rand_query(rng)
    headers = rand_headers(rng)
    body = rand_text(rng, UNRESERVED + "{}\":, ", 0, 40).encode() if method.upper() != "GET" else b""
    region = rng.choice(["us-east-1", "eu-west-1", "cn-north-1", "us-gov-west-1", "ap-southeast-2"])
    service = rng.choice(["dynamodb", "sts", "s3", "dsql", "sso", "athena"])
    ak = "AKID" + rand_text(rng, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 12, 16)
    sk = rand_text(rng, UNRESERVED + "/+", 30, 40)
    token = rand_text(rng, UNRESERVED + "/+=", 20, 60) if rng.random() < 0.5 else None
    epoch = rng.randint(1_500_000_000, 2_000_000_000)
    netloc = host + (f":{port}" if port else "")
    url = f"{scheme}://{netloc}{path}" + (f"?{query}" if query else "")
    return dict(method=method, scheme=scheme, host=host, port=port, path=path, query=query, headers=headers,
                body=body, region=region, service=service, ak=ak, sk=sk, token=token, epoch=epoch, url=url)


def encode_pairs(pairs):
    return b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in pairs)


def sign_case(rng):
    c = common(rng)
    s3 = c["service"] == "s3" and rng.random() < 0.7
    unsigned = (not s3) and rng.random() < 0.15
    req = AWSRequest(method=c["method"], url=c["url"], headers=dict(c["headers"]), data=c["body"])
    if unsigned:
        req.context["payload_signing_enabled"] = False
    creds = Credentials(c["ak"], c["sk"], c["token"])
    signer = (botocore.auth.S3SigV4Auth if s3 else botocore.auth.SigV4Auth)(creds, c["service"], c["region"])
    with fixed_time(c["epoch"]):
        signer.add_auth(req)
    out = [req.headers.get(n, "") for n in ("Authorization", "X-Amz-Date", "X-Amz-Security-Token",
                                             "X-Amz-Content-SHA256")]
    fields = ["sign", c["method"], c["scheme"], c["host"], str(c["port"]), c["path"], c["query"],
              encode_pairs(c["headers"].items()), c["body"], c["region"], c["service"], c["ak"], c["sk"],
              c["token"] or "", str(c["epoch"]), "1" if s3 else "0", "1" if unsigned else "0"] + out
    return " ".join(h(f) for f in fields)


def presign_case(rng):
    c = common(rng)
    s3 = c["service"] == "s3" and rng.random() < 0.7
    params = {}
    for _ in range(rng.randint(0, 3)):
        params[rand_text(rng, UNRESERVED + " é/", 1, 6)] = rand_text(rng, UNRESERVED + " +é/=", 0, 8)
    if c["service"] == "dsql":
        params = {"Action": rng.choice(["DbConnect", "DbConnectAdmin"])}
    expires = rng.choice([60, 900, 3600, 604800])
    headers = {k: v for k, v in c["headers"].items() if k.lower() != "content-type"}
    if rng.random() < 0.3:
        headers["content-type"] = "application/x-www-form-urlencoded; charset=utf-8"
    req = AWSRequest(method=c["method"], url=c["url"], headers=dict(headers), params=dict(params))
    creds = Credentials(c["ak"], c["sk"], c["token"])
    cls = botocore.auth.S3SigV4QueryAuth if s3 else botocore.auth.SigV4QueryAuth
    signer = cls(creds, c["service"], c["region"], expires=expires)
    with fixed_time(c["epoch"]):
        signer.add_auth(req)
    fields = ["presign", c["method"], c["scheme"], c["host"], str(c["port"]), c["path"], c["query"],
              encode_pairs(headers.items()), encode_pairs(params.items()), c["region"], c["service"], c["ak"],
              c["sk"], c["token"] or "", str(c["epoch"]), "1" if s3 else "0", str(expires), req.url]
    return " ".join(h(f) for f in fields)


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = random.Random(seed)
    for _ in range(count):
        print(sign_case(rng))
        print(presign_case(rng))


if __name__ == "__main__":
    main()
