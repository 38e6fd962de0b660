#!/usr/bin/env python3
"""wexl_discover's work over 20 collections of 100 request documents (each
with its marker and two environment files), against Python doing the same
in the same run: scandir of the base and of each collection, SHA-1 of every
document, tomllib of every document and marker, json of every environment,
and jsonschema validation of every document and marker against the
embedded schema (each validator built once before timing).

  run.py BUILD_DIR

Goal: at least 10 times faster than Python.

Then the largest files a collection may meet (wexl_collection_limits_bench):
the peak of allocation and the time of a discovery beside a 1 GiB document
and a 1 GiB environment file, which are refused unread (goal: well under a
second and 100 MB), and of reading a document of many keys at the 4 MiB file
limit (its peak per byte of text)."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import tomllib

from jsonschema import Draft202012Validator, FormatChecker

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
COLLECTIONS = 20
DOCUMENTS = 100
MARKER = 'version = "1.0"\ntype = "corvabel-collection"\ncreated = "2024-01-02T03:04:05.123456789Z"\n'
ENVIRONMENT = json.dumps([{"name": "region", "value": "eu-west-1", "enabled": True, "isSecret": False},
                          {"name": "token", "value": "t0k3n", "enabled": True, "isSecret": True}], indent=2)


def build_tree(base):
    with open(os.path.join(ROOT, "libs", "corvabel-core", "tests", "wexl-corpus", "dynamodb-items.wexl"),
              encoding="utf-8") as f:
        template = f.read()
    shutil.rmtree(base, ignore_errors=True)
    for c in range(COLLECTIONS):
        collection = os.path.join(base, f"collection-{c:02d}")
        os.makedirs(os.path.join(collection, "environments"))
        with open(os.path.join(collection, "collection.wexl"), "w", encoding="utf-8") as f:
            f.write(MARKER)
        for name in ("dev", "prod"):
            with open(os.path.join(collection, "environments", f"{name}.json"), "w", encoding="utf-8") as f:
                f.write(ENVIRONMENT)
        for d in range(DOCUMENTS):
            name = f"Request {d:03d}"
            with open(os.path.join(collection, f"{name}.wexl"), "w", encoding="utf-8") as f:
                f.write(template.replace('name = "Items"', f'name = "{name}"', 1))


def python_discover(base, request_validator, marker_validator):
    found = []
    for entry in sorted(os.scandir(base), key=lambda e: e.name):
        if not entry.is_dir():
            continue
        with open(os.path.join(entry.path, "collection.wexl"), "rb") as f:
            marker = tomllib.loads(f.read().decode())
        problems = list(marker_validator.iter_errors(marker))
        requests = []
        for doc in sorted(os.scandir(entry.path), key=lambda e: e.name):
            if not doc.name.endswith(".wexl") or doc.name == "collection.wexl" or not doc.is_file():
                continue
            with open(doc.path, "rb") as f:
                data = f.read()
            tree = tomllib.loads(data.decode())
            requests.append({"revision": hashlib.sha1(data).hexdigest(), "source": data.decode(),
                             "errors": list(request_validator.iter_errors(tree))})
        environments = {}
        env_dir = os.path.join(entry.path, "environments")
        for env in sorted(os.scandir(env_dir), key=lambda e: e.name):
            if env.name.endswith(".json") and env.is_file():
                with open(env.path, "rb") as f:
                    environments[env.name[:-5]] = json.loads(f.read())
        found.append({"path": entry.path, "requests": requests, "environments": environments,
                      "problems": problems})
    return found


def main():
    build = os.path.abspath(sys.argv[1])
    base = os.path.join(build, "bench", "wexl-collections", "base")
    build_tree(base)

    with open(os.path.join(ROOT, "libs", "corvabel-core", "schema", "wexl.schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    request_validator = Draft202012Validator({"$ref": "#/$defs/requestDocument", "$defs": schema["$defs"]},
                                             format_checker=FormatChecker())
    marker_validator = Draft202012Validator({"$ref": "#/$defs/collectionMarker", "$defs": schema["$defs"]},
                                            format_checker=FormatChecker())
    first = python_discover(base, request_validator, marker_validator)
    python_findings = sum(len(r["errors"]) for c in first for r in c["requests"])
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 5 or n < 2:
        python_discover(base, request_validator, marker_validator)
        n += 1
    python_ms = (time.perf_counter() - start) / n * 1e3

    env = dict(os.environ, WEXL_COLLECTIONS_BENCH_BASE=base)
    out = subprocess.run([os.path.join(build, "bench", "wexl-collections", "wexl_collections_bench"),
                          "--benchmark_format=json", "--benchmark_min_time=3"],
                         env=env, check=True, capture_output=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    ours_ms = bench["real_time"]

    print(f"base: {int(bench.get('collections', -1))} collections, {int(bench.get('documents', -1))} documents; "
          f"problems: ours {int(bench.get('problems', -1))}, python schema findings {python_findings}")
    print(f"ours   {ours_ms:9.2f} ms  (discover, load, answer)")
    print(f"python {python_ms:9.2f} ms  (scandir, sha1, tomllib, jsonschema; {python_ms / ours_ms:.1f}x ours; "
          f"goal >= 10x)")

    out = subprocess.run([os.path.join(build, "bench", "wexl-collections", "wexl_collection_limits_bench"),
                          "--benchmark_format=json"], check=True, capture_output=True).stdout
    for run in json.loads(out)["benchmarks"]:
        per_byte = run.get("peak_per_input_byte")
        detail = f" ({per_byte:.0f} bytes per byte of text)" if per_byte else " (goal: < 1000 ms, < 100 MiB)"
        print(f"{run['name']:36} {run['real_time']:8.1f} ms  peak {run['peak_MiB']:7.1f} MiB{detail}")


if __name__ == "__main__":
    main()
