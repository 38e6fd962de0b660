#!/usr/bin/env python3
"""reload_request_collections over 20 older collections of 100 request files
(each with its "collection.toml" marker and two environment files), against
Python reading the same in the same run: scandir of the base and of each
collection, tomllib of every marker and request file, json of every
environment file.

  run.py BUILD_DIR

Goal: at least 5 times faster than Python."""

import json
import os
import shutil
import subprocess
import sys
import time
import tomllib

COLLECTIONS = 20
REQUESTS = 100
MARKER = 'version = "1.0"\ntype = "corvabel-collection"\ncreated = "2024-01-02T03:04:05.123Z"\n\n[metadata]\n'
ENVIRONMENT = json.dumps([{"name": "region", "value": "eu-west-1", "enabled": True, "isSecret": False},
                          {"name": "token", "value": "t0k3n", "enabled": True, "isSecret": True}], indent=2)
REQUEST = """name = "{name}"

[[operations]]
type = "query"
name = "Find"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/users"
keyConditionExpression = "pk = :pk AND begins_with(sk, :sk)"
consistentRead = false
limit = 25

[operations.expressionAttributeValues]
":pk" = "user#${{userId}}"
":sk" = "order#"

[operations.expressionAttributeNames]
"#s" = "status"

[[operations]]
type = "put"
name = "Save"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/orders"
dependsOn = "Find"

[operations.item]
pk = "order#1"
status = "open"
tags = ["a", "b", "c"]

[operations.item.total]
"$__number" = "1234.50"

[operations.item.count]
"$__number" = "12345678901234567890123456789012345678"

[variables]
userId = "42"
"""


def build_tree(base):
    shutil.rmtree(base, ignore_errors=True)
    for c in range(COLLECTIONS):
        collection = os.path.join(base, f"collection-{c:02d}")
        os.makedirs(os.path.join(collection, "environments"))
        with open(os.path.join(collection, "collection.toml"), "w", encoding="utf-8") as f:
            f.write(MARKER)
        for name in ("dev", "prod"):
            with open(os.path.join(collection, "environments", f"{name}.json"), "w", encoding="utf-8") as f:
                f.write(ENVIRONMENT)
        for r in range(REQUESTS):
            name = f"Request {r:03d}"
            with open(os.path.join(collection, f"{name}.toml"), "w", encoding="utf-8") as f:
                f.write(REQUEST.format(name=name))


def python_reload(base):
    found = []
    for entry in os.scandir(base):
        marker_path = os.path.join(entry.path, "collection.toml")
        if not entry.is_dir() or not os.path.isfile(marker_path):
            continue
        with open(marker_path, "rb") as f:
            marker = tomllib.load(f)
        if marker.get("type") != "corvabel-collection":
            continue
        requests = []
        for doc in os.scandir(entry.path):
            if not doc.name.endswith(".toml") or doc.name == "collection.toml" or not doc.is_file():
                continue
            with open(doc.path, "rb") as f:
                requests.append(tomllib.load(f))
        environments = {}
        env_dir = os.path.join(entry.path, "environments")
        if os.path.isdir(env_dir):
            for env in os.scandir(env_dir):
                if env.name.endswith(".json") and env.is_file():
                    with open(env.path, "rb") as f:
                        environments[env.name[:-5]] = json.loads(f.read().decode())
        found.append({"folderName": entry.name, "requests": requests, "environments": environments})
    return found


def main():
    build = os.path.abspath(sys.argv[1])
    base = os.path.join(build, "bench", "legacy-refresh", "base")
    build_tree(base)

    first = python_reload(base)
    python_requests = sum(len(c["requests"]) for c in first)
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 5 or n < 2:
        python_reload(base)
        n += 1
    python_ms = (time.perf_counter() - start) / n * 1e3

    env = dict(os.environ, LEGACY_REFRESH_BENCH_BASE=base)
    out = subprocess.run([os.path.join(build, "bench", "legacy-refresh", "legacy_refresh_bench"),
                          "--benchmark_format=json", "--benchmark_min_time=3"],
                         env=env, check=True, capture_output=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    ours_ms = bench["real_time"]

    print(f"base: {int(bench.get('collections', -1))} collections, {int(bench.get('requests', -1))} requests "
          f"(python read {len(first)} collections, {python_requests} requests)")
    print(f"ours   {ours_ms:9.2f} ms  (reload_request_collections)")
    print(f"python {python_ms:9.2f} ms  (scandir, tomllib, json; {python_ms / ours_ms:.1f}x ours; goal >= 5x)")


if __name__ == "__main__":
    main()
