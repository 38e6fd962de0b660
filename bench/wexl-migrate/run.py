#!/usr/bin/env python3
"""wexl_migrate's work on an older collection of 1,000 request files, against
Python doing the same in the same run: read every older file and the marker,
parse each with tomllib, write each converted document (the bytes our
migration produced) to a new file with fsync, write the new marker, and sync
the folder twice.

  run.py BUILD_DIR

Goal: at least 3 times faster than Python."""

import json
import os
import shutil
import subprocess
import sys
import time
import tomllib

REQUESTS = 1000
ROUNDS = 7
MARKER = 'version = "1.0"\ntype = "corvabel-collection"\ncreated = "2024-01-02T03:04:05.123Z"\n\n[metadata]\n'
ARN = "arn:aws:dynamodb:us-east-1:123456789012:table/users"


def request_text(name):
    return (f'name = "{name}"\n\n[[operations]]\ntype = "query"\nname = "Find User"\ntableArn = "{ARN}"\n'
            'keyConditionExpression = "pk = :pk"\nconsistentRead = false\n\n'
            '[operations.expressionAttributeValues]\n":pk" = "user#1"\n\n[operations.expressionAttributeNames]\n\n'
            f'[[operations]]\ntype = "update"\nname = "Save"\ntableArn = "arn:aws:dynamodb:${{region}}:1:table/t"\n'
            'setExpression = "#c = :c"\n\n[operations.keyValues]\npk = "user#1"\n\n'
            '[operations.keyValues.n]\n"$__number" = "12345678901234567890"\n\n'
            '[operations.expressionAttributeNames]\n"#c" = "count"\n\n'
            '[operations.expressionAttributeValues]\n":c" = "${find_user.count}"\n\n[variables]\nregion = "eu-west-1"\n')


def build_source(source):
    shutil.rmtree(source, ignore_errors=True)
    os.makedirs(source)
    with open(os.path.join(source, "collection.toml"), "w", encoding="utf-8") as f:
        f.write(MARKER)
    for i in range(REQUESTS):
        name = f"Request {i:04d}"
        with open(os.path.join(source, f"{name}.toml"), "w", encoding="utf-8") as f:
            f.write(request_text(name))


def python_migrate(work, converted, marker_text):
    for entry in sorted(os.scandir(work), key=lambda e: e.name):
        if not entry.name.endswith(".toml") or not entry.is_file():
            continue
        with open(entry.path, "rb") as f:
            tomllib.loads(f.read().decode())
    for name, text in converted.items():
        fd = os.open(os.path.join(work, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, text)
        os.fsync(fd)
        os.close(fd)
    folder = os.open(work, os.O_RDONLY)
    os.fsync(folder)
    fd = os.open(os.path.join(work, "collection.wexl"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, marker_text)
    os.fsync(fd)
    os.close(fd)
    os.fsync(folder)
    os.close(folder)


def main():
    build = os.path.abspath(sys.argv[1])
    here = os.path.join(build, "bench", "wexl-migrate")
    source = os.path.join(here, "source")
    build_source(source)

    env = dict(os.environ, WEXL_MIGRATE_BENCH_SOURCE=source)

    def ours_round():
        out = subprocess.run([os.path.join(here, "wexl_migrate_bench"), "--benchmark_format=json",
                              "--benchmark_min_time=0.001"], env=env, check=True, capture_output=True).stdout
        bench = json.loads(out)["benchmarks"][0]
        return bench["real_time"], int(bench.get("migrated", -1))

    # A first migration by ours gives the documents and marker it wrote, for
    # Python to write.
    _, migrated = ours_round()
    ours = os.path.join(here, "ours")
    converted = {}
    marker_text = b""
    for entry in os.scandir(ours):
        if entry.name.endswith(".wexl"):
            with open(entry.path, "rb") as f:
                data = f.read()
            if entry.name == "collection.wexl":
                marker_text = data
            else:
                converted[entry.name] = data

    work = os.path.join(here, "python")

    def python_round():
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(source, work)
        start = time.perf_counter()
        python_migrate(work, converted, marker_text)
        return (time.perf_counter() - start) * 1e3

    # The sides take turns, Python first in odd rounds.
    ours_ms, python_ms = [], []
    for round_number in range(ROUNDS):
        if round_number % 2:
            python_ms.append(python_round())
            ours_ms.append(ours_round()[0])
        else:
            ours_ms.append(ours_round()[0])
            python_ms.append(python_round())
    speedups = [p / o for p, o in zip(python_ms, ours_ms)]

    def spread(values, unit):
        values = sorted(values)
        return f"{values[0]:.2f} / {values[len(values) // 2]:.2f} / {values[-1]:.2f}{unit}"

    print(f"older collection: {REQUESTS} request files; migrated by ours: {migrated}; {ROUNDS} rounds, sides alternated")
    print(f"ours   min/median/max {spread(ours_ms, ' ms')}  (convert, check, stage, promote, verify, marker)")
    print(f"python min/median/max {spread(python_ms, ' ms')}  (read, tomllib, write+fsync, two folder syncs)")
    print(f"python/ours per round min/median/max {spread(speedups, 'x')}; goal >= 3x")


if __name__ == "__main__":
    main()
