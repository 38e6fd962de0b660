#!/usr/bin/env python3
"""wexl_prepare's work on a 300-operation request document, against Python
reading the same document with tomllib and validating it with jsonschema
against the embedded schema (validator built once before timing), in
interleaved pairs of the same run: each pair times both sides for about a
second each, the side going first alternating, and gives the speed ratio
python/ours of that pair; times and ratios are printed as min / median / max.

  run.py BUILD_DIR [PAIRS]   (a build configured with -DCORVABEL_BUILD_BENCHMARKS=ON;
                              PAIRS at least 2, 9 by default)

Goal: at least 12 times faster than Python in the median pair."""

import json
import os
import statistics
import subprocess
import sys
import time
import tomllib

from jsonschema import Draft202012Validator, FormatChecker

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OPERATIONS = 300
SECONDS = 1  # each side of a pair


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

    def python_ms():
        n = 0
        start = time.perf_counter()
        while time.perf_counter() - start < SECONDS or n < 3:
            with open(path, "rb") as f:
                tree = tomllib.loads(f.read().decode())
            list(validator.iter_errors(tree))
            n += 1
        return (time.perf_counter() - start) / n * 1e3

    env = dict(os.environ, WEXL_PREPARE_BENCH_DOCUMENT=path)

    def ours_ms():
        out = subprocess.run([os.path.join(build, "bench", "wexl-prepare", "wexl_prepare_bench"),
                              "--benchmark_format=json", f"--benchmark_min_time={SECONDS}"],
                             env=env, check=True, capture_output=True).stdout
        return json.loads(out)["benchmarks"][0]["real_time"]

    pairs = max(2, int(sys.argv[2])) if len(sys.argv) > 2 else 9
    # Sides alternate which goes first in each pair.
    ours, python = [], []
    for pair in range(pairs):
        if pair % 2 == 0:
            ours.append(ours_ms())
            python.append(python_ms())
        else:
            python.append(python_ms())
            ours.append(ours_ms())
    ratios = sorted(p / o for p, o in zip(python, ours))
    print(f"document: {OPERATIONS} operations; python schema findings {findings}; {pairs} pairs, sides alternated")
    print(f"ours   ms min/median/max {min(ours):.3f} / {statistics.median(ours):.3f} / {max(ours):.3f}"
          "  (read, canonical text, prepare, answer)")
    print(f"python ms min/median/max {min(python):.3f} / {statistics.median(python):.3f} / {max(python):.3f}"
          "  (tomllib, jsonschema)")
    print(f"python/ours per pair min/median/max {ratios[0]:.1f} / {statistics.median(ratios):.1f} / "
          f"{ratios[-1]:.1f}x (goal >= 12x)")


if __name__ == "__main__":
    main()
