#!/usr/bin/env python3
"""validate_request_tree against Python's jsonschema and ajv on one
300-operation document tree (every kind, expressions and typed values),
each validator built once before timing. Each is timed in five slices of
its run: the lines give min/median/max, the ratios compare medians.

  run.py BUILD_DIR

Goals: at least 20 times faster than Python, at most ajv's time."""

import json
import os
import statistics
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


SLICES = 5


def spread(times):
    return f"{min(times):.1f} / {statistics.median(times):.1f} / {max(times):.1f}"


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
    python_times = []
    for _ in range(SLICES):
        n = 0
        start = time.perf_counter()
        while time.perf_counter() - start < 3 / SLICES:
            list(validator.iter_errors(tree))
            n += 1
        python_times.append((time.perf_counter() - start) / n * 1e6)
    python_us = statistics.median(python_times)

    tools = os.path.join(build, "platform", "json-schema", "node-tools")
    subprocess.run([os.path.join(ROOT, "platform", "json-schema", "tests", "node", "run.sh"), tools, tree_file],
                   check=True, capture_output=True)  # installs ajv once
    script = os.path.join(tools, "ajv_time.mjs")
    with open(os.path.join(HERE, "ajv_time.mjs"), encoding="utf-8") as src, open(script, "w") as dst:
        dst.write(src.read())
    ajv = json.loads(subprocess.run(["node", script, schema_file, tree_file, "3", str(SLICES)], check=True,
                                    capture_output=True).stdout)
    ajv_times = ajv["microseconds"]
    ajv_us = statistics.median(ajv_times)

    env = dict(os.environ, WEXL_BENCH_TREE=tree_file)
    out = subprocess.run([os.path.join(build, "bench", "wexl-validate", "wexl_validate_bench"),
                          "--benchmark_format=json", f"--benchmark_min_time={2 / SLICES}",
                          f"--benchmark_repetitions={SLICES}"],
                         env=env, check=True, capture_output=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    ours_times = [b["real_time"] for b in runs]
    ours_us = statistics.median(ours_times)
    findings = int(runs[0].get("findings", -1))

    print(f"tree: 300 operations, {len(json.dumps(tree))} bytes; findings: ours {findings}, "
          f"python {len(python_errors)}, ajv valid={ajv['valid']}")
    print(f"ours   {ours_us:10.1f} us  (min/median/max {spread(ours_times)})")
    print(f"python {python_us:10.1f} us  ({python_us / ours_us:.1f}x ours; goal >= 20x)"
          f"  (min/median/max {spread(python_times)})")
    print(f"ajv    {ajv_us:10.1f} us  (ours is {ours_us / ajv_us:.2f}x ajv; goal <= 1x)"
          f"  (min/median/max {spread(ajv_times)})")


if __name__ == "__main__":
    main()
