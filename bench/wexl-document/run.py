#!/usr/bin/env python3
"""parse_for_editing (TOML, schema, document rules) of one 1 MB request
document of 300 operations (every kind, expressions, typed values, long
descriptions and tag lists), against Python reading the same text with
tomllib and validating the tree with jsonschema, in the same run.

  run.py BUILD_DIR

Goal: at least 10 times faster than Python.

Then reading and saving documents of 10,000 and 100,000 small operations:
the time per operation of both sizes and their ratio (goal: about 1, as
both grow linearly)."""

import json
import os
import subprocess
import sys
import time
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "libs", "corvabel-core", "tests"))

from jsonschema import Draft202012Validator, FormatChecker  # noqa: E402

import schema_differential  # noqa: E402

OPERATIONS = 300
TARGET_BYTES = 1_000_000


def toml_string(text):
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\u{ord(ch):04X}")
        else:
            out.append(ch)
    return "".join(out) + '"'


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return toml_string(value)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    return "{ " + ", ".join(f"{toml_string(k)} = {toml_value(v)}" for k, v in value.items()) + " }"


def document_text(description_length):
    lines = ['version = "1.1"', 'name = "bench"', "", "[defaults]", 'region = "eu-west-1"',
             f"clusterArn = {toml_string(schema_differential.CLUSTER)}", 'databaseRole = "admin"']
    kinds = list(schema_differential.SEEDS.items())
    words = "the quick brown fox jumps over the lazy dog while the orders table fills with items "
    for i in range(OPERATIONS):
        kind, seed = kinds[i % len(kinds)]
        operation = dict(seed, name=f"{seed['name']} {i}")
        if "dependsOn" in operation:
            operation["dependsOn"] = ["get 0"]  # the first operation
        operation["description"] = (words * (description_length // len(words) + 1))[:description_length]
        operation["tags"] = [f"tag-{i}-{j}-{words[:16]}" for j in range(40)]
        lines.append("")
        lines.append(f"[[{kind}]]")
        lines.extend(f"{toml_string(key)} = {toml_value(value)}" for key, value in operation.items())
    return "\n".join(lines) + "\n"


def main():
    build = os.path.abspath(sys.argv[1])
    text = document_text(0)
    text = document_text(max(0, (TARGET_BYTES - len(text.encode())) // OPERATIONS + 1))
    size = len(text.encode())
    text_file = os.path.join(build, "bench", "wexl-document", "document.wexl")
    with open(text_file, "w", encoding="utf-8") as f:
        f.write(text)

    with open(os.path.join(ROOT, "libs", "corvabel-core", "schema", "wexl.schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    validator = Draft202012Validator({"$ref": "#/$defs/requestDocument", "$defs": schema["$defs"]},
                                     format_checker=FormatChecker())
    python_errors = list(validator.iter_errors(tomllib.loads(text)))
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 5:
        list(validator.iter_errors(tomllib.loads(text)))
        n += 1
    python_ms = (time.perf_counter() - start) / n * 1e3

    env = dict(os.environ, WEXL_DOCUMENT_BENCH_TEXT=text_file)
    program = os.path.join(build, "bench", "wexl-document", "wexl_document_bench")
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=3",
                          "--benchmark_filter=BM_ParseForEditing"],
                         env=env, check=True, capture_output=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    ours_ms = bench["real_time"]

    print(f"document: {int(bench.get('operations', -1))} operations, {size} bytes; "
          f"findings: ours {int(bench.get('findings', -1))}, python schema {len(python_errors)}")
    print(f"ours   {ours_ms:9.2f} ms  (parse_for_editing: TOML, schema, rules)")
    print(f"python {python_ms:9.2f} ms  (tomllib.loads + jsonschema; {python_ms / ours_ms:.1f}x ours; goal >= 10x)")

    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_filter=BM_(Read|Save)Operations"],
                         check=True, capture_output=True).stdout
    per_operation = {}
    for run in json.loads(out)["benchmarks"]:
        name, count = run["name"].split("/")[:2]
        per_operation[(name, int(count))] = run["real_time"] * 1e3 / int(count)
    for name, what in (("BM_ReadOperations", "read"), ("BM_SaveOperations", "save")):
        small, large = per_operation[(name, 10_000)], per_operation[(name, 100_000)]
        print(f"{what:4}   {small:7.1f} us/operation at 10,000, {large:7.1f} at 100,000 "
              f"({large / small:.2f}x; goal about 1: linear)")


if __name__ == "__main__":
    main()
