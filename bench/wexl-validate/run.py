#!/usr/bin/env python3
"""validate_request_tree against Python's jsonschema and ajv on one
300-operation document tree (every kind, expressions and typed values),
each validator built once before timing.

  run.py BUILD_DIR

Goals: at least 20 times faster than Python, at most 3 times ajv's time."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "libs", "corvabel-core", "tests"))

from jsonschema import Draft202012Validator, FormatChecker  # noqa: E402

import schema_differential  # noqa: E402


def tree_of(operations):
    doc = {"version": "1.1", "name": "bench",
           "defaults": {"region": "eu-west-1", "clusterArn": schema_differential.CLUSTER, "databaseRole": "admin"}}
    kinds = list(schema_differential.SEEDS.items())
    for i in range(operations):
        kind, seed = kinds[i % len(kinds)]
        ns, name = kind.split(".", 1)
        op = dict(seed, name=f"{seed['name']} {i}")
        doc.setdefault(ns, {}).setdefault(name, []).append(op)
    return doc


def main():
    build = os.path.abspath(sys.argv[1])
    schema_file = os.path.join(ROOT, "libs", "corvabel-core", "schema", "wexl.schema.json")
    tree = tree_of(300)
    tree_file = os.path.join(build, "bench", "wexl-validate", "tree.json")
    with open(tree_file, "w", encoding="utf-8") as f:
        json.dump(tree, f)

    with open(schema_file, encoding="utf-8") as f:
        schema = json.load(f)
    validator = Draft202012Validator({"$ref": "#/$defs/requestDocument", "$defs": schema["$defs"]},
                                     format_checker=FormatChecker())
    python_errors = list(validator.iter_errors(tree))
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 3:
        list(validator.iter_errors(tree))
        n += 1
    python_us = (time.perf_counter() - start) / n * 1e6

    tools = os.path.join(build, "platform", "json-schema", "node-tools")
    subprocess.run([os.path.join(ROOT, "platform", "json-schema", "tests", "node", "run.sh"), tools, tree_file],
                   check=True, capture_output=True)  # installs ajv once
    script = os.path.join(tools, "ajv_time.mjs")
    with open(os.path.join(HERE, "ajv_time.mjs"), encoding="utf-8") as src, open(script, "w") as dst:
        dst.write(src.read())
    ajv = json.loads(subprocess.run(["node", script, schema_file, tree_file, "3"], check=True,
                                    capture_output=True).stdout)

    env = dict(os.environ, WEXL_BENCH_TREE=tree_file)
    out = subprocess.run([os.path.join(build, "bench", "wexl-validate", "wexl_validate_bench"),
                          "--benchmark_format=json", "--benchmark_min_time=2"],
                         env=env, check=True, capture_output=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    ours_us = bench["real_time"]
    findings = int(bench.get("findings", -1))

    print(f"tree: 300 operations, {len(json.dumps(tree))} bytes; findings: ours {findings}, "
          f"python {len(python_errors)}, ajv valid={ajv['valid']}")
    print(f"ours   {ours_us:10.1f} us")
    print(f"python {python_us:10.1f} us  ({python_us / ours_us:.1f}x ours; goal >= 20x)")
    print(f"ajv    {ajv['microseconds']:10.1f} us  (ours is {ours_us / ajv['microseconds']:.2f}x ajv; goal <= 3x)")


if __name__ == "__main__":
    main()
