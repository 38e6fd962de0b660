#!/usr/bin/env python3
"""wexl_prepare's work on a 300-operation request document, against Python
reading the same document with tomllib and validating it with jsonschema
against the embedded schema (validator built once before timing), in the
same run.

  run.py BUILD_DIR   (a build configured with -DCORVABEL_BUILD_BENCHMARKS=ON)

Goal: at least 10 times faster than Python."""

import json
import os
import subprocess
import sys
import time
import tomllib

from jsonschema import Draft202012Validator, FormatChecker

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OPERATIONS = 300


def document_text():
    parts = ['version = "1.0"\nname = "Bench"\n\n[variables]\nsuffix = "v1"\n\n'
             '[defaults]\nregion = "eu-west-1"\nprofileName = "dev"\n']
    arn = "arn:aws:dynamodb:eu-west-1:123456789012:table/orders-${suffix}"
    for i in range(OPERATIONS):
        kind = i % 4
        name = f"Op {i:03d}"
        if kind == 0:
            parts.append(f'\n[[dynamodb.put]]\nname = "{name}"\ntableArn = "{arn}"\n'
                         f'item = {{ id = "o-{i}", total = {{ N = "12.50" }}, note = "${{token}}" }}\n'
                         'conditionExpression = "attribute_not_exists(id)"\n')
        elif kind == 1:
            parts.append(f'\n[[dynamodb.get]]\nname = "{name}"\ndependsOn = "Op {i - 1:03d}"\ntableArn = "{arn}"\n'
                         f'keyValues = {{ id = "o-{i - 1}" }}\nconsistentRead = true\n')
        elif kind == 2:
            parts.append(f'\n[[dynamodb.query]]\nname = "{name}"\ntableArn = "{arn}"\n'
                         'keyConditionExpression = "pk = :p"\n'
                         'expressionAttributeValues = { ":p" = "p" }\nlimit = 25\n')
        else:
            parts.append(f'\n[[dynamodb.delete]]\nname = "{name}"\ndependsOn = ["Op {i - 2:03d}"]\n'
                         f'tableArn = "{arn}"\nkeyValues = {{ id = "o-{i - 3}" }}\n')
    return "".join(parts)


def main():
    build = os.path.abspath(sys.argv[1])
    path = os.path.join(build, "bench", "wexl-prepare", "bench.wexl")
    text = document_text()
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)

    with open(os.path.join(ROOT, "libs", "corvabel-core", "schema", "wexl.schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    validator = Draft202012Validator({"$ref": "#/$defs/requestDocument", "$defs": schema["$defs"]},
                                     format_checker=FormatChecker())
    findings = len(list(validator.iter_errors(tomllib.loads(text))))
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 5 or n < 3:
        with open(path, "rb") as f:
            tree = tomllib.loads(f.read().decode())
        list(validator.iter_errors(tree))
        n += 1
    python_ms = (time.perf_counter() - start) / n * 1e3

    env = dict(os.environ, WEXL_PREPARE_BENCH_DOCUMENT=path)
    out = subprocess.run([os.path.join(build, "bench", "wexl-prepare", "wexl_prepare_bench"),
                          "--benchmark_format=json", "--benchmark_min_time=3"],
                         env=env, check=True, capture_output=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    ours_ms = bench["real_time"]
    print(f"document: {int(bench.get('operations', -1))} operations; python schema findings {findings}")
    print(f"ours   {ours_ms:9.3f} ms  (read, canonical text, prepare, answer)")
    print(f"python {python_ms:9.3f} ms  (tomllib, jsonschema; {python_ms / ours_ms:.1f}x ours; goal >= 10x)")


if __name__ == "__main__":
    main()
