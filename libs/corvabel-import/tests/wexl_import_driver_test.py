#!/usr/bin/env python3
"""wexl-import preflight on real files: formats, gzip members, errors, repeated
keys across spilled runs, a 3,000,000-line source in bounded memory that a
cancel stops, and records without end refused at their limit.

usage: wexl_import_driver_test.py <path to wexl-import>
"""
import gzip
import json
import os
import resource
import subprocess
import sys
import tempfile

DRIVER = sys.argv[1]
PK_S = '{"pk":["pk","S"],"sk":null}'
failures = []


def cap_address_space():
    """A driver that reads without bound fails at 3 GiB instead of taking the machine's memory."""
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))


def run(path, schema=PK_S, *extra):
    """The driver's answer and its peak resident memory in KiB."""
    process = subprocess.Popen([DRIVER, "preflight", "--schema", schema, *extra, path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=cap_address_space)
    out = process.stdout.read()
    err = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    lines = out.decode().splitlines()
    if len(lines) != 1:
        raise AssertionError(f"{path}: expected one line, got {out!r} {err!r}")
    return json.loads(lines[0]), usage.ru_maxrss


def check(name, got, expected):
    if got != expected:
        failures.append(f"{name}:\n  got      {got!r}\n  expected {expected!r}")


def error_of(path, schema=PK_S, *extra):
    answer, _ = run(path, schema, *extra)
    return answer.get("error", answer)


def s(text):
    return {"type": "string", "value": text}


def native(**attributes):
    return {"type": "nativeMap", "value": attributes}


with tempfile.TemporaryDirectory(dir=os.getcwd()) as folder:
    def write(name, data, mode="w"):
        path = os.path.join(folder, name)
        with open(path, mode) as f:
            f.write(data)
        return path

    # Two gzip members read as one stream; spool lines in byte order of the
    # attribute names, numbers as written.
    members = gzip.compress(b'[{"pk":"a","z":1.50,"B":true,"m":{"y":[1e3,null]}},') + gzip.compress(b'{"pk":"b"}]')
    answer, _ = run(write("items.json.gz", members, "wb"))
    check("two gzip members", answer, {
        "total": 2, "warnings": [],
        "items": [
            native(B={"type": "bool", "value": True},
                   m=native(y={"type": "list", "value": [{"type": "decimal", "value": "1e3"}, {"type": "null"}]}),
                   pk=s("a"), z={"type": "decimal", "value": "1.50"}),
            native(pk=s("b")),
        ]})
    check("first three lines only", run(write("four.jsonl", "".join(f'{{"pk":"k{i}"}}\n' for i in range(4))))[0],
          {"total": 4, "warnings": [], "items": [native(pk=s(f"k{i}")) for i in range(3)]})
    check("csv", run(write("people.csv", "pk,age\nann,41\n"))[0],
          {"total": 1, "warnings": ["csv-values-imported-as-strings"], "items": [native(age=s("41"), pk=s("ann"))]})

    check("numeric key for S", error_of(write("third.json", '[{"pk":"a"},\n{"pk":"b"},\n{"pk":3}]')),
          "item 3: invalid-key-type: 'pk' at line 3 column 8")
    check("broken third line", error_of(write("broken.jsonl", '{"pk":"a"}\n\n{"pk":"b"\n{"pk":"c"}\n')),
          "line 3: EOF while parsing an object at line 1 column 9")
    check("csv header", error_of(write("headers.csv", "a,,b\n1,2,3\n")), "CSV headers must be non-empty and unique.")
    check("csv for an N key", error_of(write("ids.csv", "id\n1\n"), '{"pk":["id","N"],"sk":null}'),
          "item 1: invalid-key-type: 'id'")
    check("gz without format", error_of(write("items.gz", gzip.compress(b'{"pk":"a"}\n'), "wb")),
          "An import format is required for this file extension.")
    check("gz with format", run(os.path.join(folder, "items.gz"), PK_S, "--format", "jsonl")[0]["total"], 1)

    # Repeated keys: next to each other, and far apart (found by the run merge).
    check("items 1 and 2", error_of(write("pair.jsonl", '{"pk":"x"}\n{"pk":"x"}\n')), "item 2: duplicate-key")
    far = "".join('{"pk":"k0"}\n' if i == 8999 else f'{{"pk":"k{i}"}}\n' for i in range(10000))
    check("item 9,000 repeats item 1", error_of(write("far.jsonl", far)),
          "duplicate-key: duplicate destination key across source chunks.")
    check("with a sort key", error_of(write("far.json", "[" + ",".join(
        f'{{"pk":"p","sk":{0 if i == 8999 else i}}}' for i in range(10000)) + "]"), '{"pk":["pk","S"],"sk":["sk","N"]}'),
        "duplicate-key: duplicate destination key across source chunks.")

    # 3,000,000 lines in bounded memory; a cancel 100 ms in stops the reading.
    big = os.path.join(folder, "big.jsonl")
    with open(big, "w") as f:
        for start in range(0, 3_000_000, 100_000):
            f.write("".join(f'{{"pk":"item-{i}","n":{i % 977}.5}}\n' for i in range(start, start + 100_000)))
    answer, peak_kib = run(big)
    check("3,000,000 lines", answer.get("total"), 3_000_000)
    if peak_kib >= 100 * 1024:
        failures.append(f"3,000,000 lines: peak memory {peak_kib} KiB, not under 100 MB")
    check("cancelled 100 ms in", error_of(big, PK_S, "--cancel-after-ms", "100"), "WEXL_CANCELLED")

    # 10 MB of gzip holding 10 GiB of zeros and no line end: the record is
    # refused at its limit, in the driver's own peak memory under 256 MB.
    zeros = gzip.compress(b"\0" * (16 << 20), 9) * 640
    too_long = "record is longer than 4 MiB, the limit for one import item"
    for name, head, expected in [
        ("zeros.jsonl.gz", b"", "line 1: " + too_long),
        ("zeros.json.gz", gzip.compress(b"["), too_long + " at line 1 column "),
        ("zeros.csv.gz", gzip.compress(b"pk\n"), "CSV error: record 1 (line: 2, byte: 3): " + too_long),
    ]:
        answer, peak_kib = run(write(name, head + zeros, "wb"))
        check(f"{name} refused", str(answer.get("error", answer)).startswith(expected), True)
        if peak_kib >= 256 * 1024:
            failures.append(f"{name}: peak memory {peak_kib} KiB, not under 256 MB")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
