#!/usr/bin/env python3
"""The canonical writer's text read by Python's own TOML reader.

  canonical_crosscheck.py PROBE CORPUS_DIR

Every document of the corpus folder and 300 generated ones (random keys,
strings with every kind of character, integers, floats, nesting) go through
the probe: our reader, our writer, our reader again. Each must write, and
write the same bytes a second time. Every canonical text that holds no
inline table spread over lines (a TOML 1.1 form) must read under tomllib
(TOML 1.0) to exactly the tree our reader read from it: the same keys, the
same kinds, the same integers, the same floats bit for bit (the sign of
zero included) and the same strings.
"""
import json
import math
import random
import re
import struct
import subprocess
import sys
import tomllib
from pathlib import Path

GENERATED = 300


def tagged(value):
    """A tomllib value in our reader's tagged form."""
    if isinstance(value, bool):
        return {"type": "bool", "value": value}
    if isinstance(value, int):
        return {"type": "integer", "value": str(value)}
    if isinstance(value, float):
        return {"type": "float", "value": value}
    if isinstance(value, str):
        return {"type": "string", "value": value}
    if isinstance(value, list):
        return {"type": "list", "value": [tagged(v) for v in value]}
    if isinstance(value, dict):
        return {"type": "map", "value": {k: tagged(v) for k, v in value.items()}}
    raise TypeError(f"unexpected TOML value {type(value).__name__}")


def same(ours, theirs, where):
    """None when equal, else where they first differ."""
    if ours.get("type") != theirs.get("type"):
        return f"{where}: kind {ours.get('type')} != {theirs.get('type')}"
    a, b = ours.get("value"), theirs.get("value")
    if ours["type"] == "float":
        if not (isinstance(a, (int, float)) and float(a) == b and math.copysign(1.0, float(a)) == math.copysign(1.0, b)):
            return f"{where}: float {a!r} != {b!r}"
        return None
    if ours["type"] == "list":
        if len(a) != len(b):
            return f"{where}: list length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            if (d := same(x, y, f"{where}/{i}")) is not None:
                return d
        return None
    if ours["type"] == "map":
        return same_maps(a, b, where)
    return None if a == b else f"{where}: {a!r} != {b!r}"


def same_maps(a, b, where):
    if set(a) != set(b):
        return f"{where}: keys {sorted(a)} != {sorted(b)}"
    for key in a:
        if (d := same(a[key], b[key], f"{where}/{key}")) is not None:
            return d
    return None


def spreads_inline_table(text):
    """Whether a line opens an inline table that continues on the next line."""
    without_literals = re.sub(r"'''.*?'''", "''", text, flags=re.S)
    return any(line.rstrip().endswith("{") for line in without_literals.split("\n"))


# ---- Generated documents ------------------------------------------------------

ALPHABET = (
    "abcXYZ019 _-.~/\"'\\#=[]{},\t\n\r\x00\x01\x08\x0b\x0c\x1b\x1f\x7f\x85\xa0\xe9\u2028\u3000\U0001F600"
)


def random_text(rng, longest=12):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(longest + 1)))


def random_float(rng):
    special = [0.0, -0.0, 3.0, 0.1, 1e21, 1e22, 1e-7, 5e-324, 1.7976931348623157e308, 2.0 ** 63, -1.5, 123456.789]
    if rng.random() < 0.4:
        return rng.choice(special)
    while True:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(x):
            return x


def random_value(rng, depth):
    kind = rng.randrange(7 if depth < 3 else 4)
    if kind == 0:
        return random_text(rng)
    if kind == 1:
        return rng.choice([0, -1, 2 ** 63 - 1, -(2 ** 63), rng.randrange(-(2 ** 63), 2 ** 63)])
    if kind == 2:
        return random_float(rng)
    if kind == 3:
        return rng.random() < 0.5
    if kind == 4:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {random_text(rng, 6): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def toml_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\u{code:04X}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def toml_value(value):
    """One-line TOML 1.0 text of a value (inline tables for maps)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, str):
        return toml_string(value)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    return "{" + ", ".join(f"{toml_string(k)} = {toml_value(v)}" for k, v in value.items()) + "}"


def generated_document(rng, number):
    lines = ['version = "1.0"', f'name = "Generated {number}"']
    if rng.random() < 0.5:
        lines.append(f"description = {toml_string(random_text(rng, 40))}")
    lines.append("[variables]")
    for i in range(rng.randrange(1, 6)):
        lines.append(f"v{i}_{rng.randrange(1000)} = {toml_value(random_value(rng, 0))}")
    lines.append("[x]")
    extension = {random_text(rng, 8): random_value(rng, 0) for _ in range(rng.randrange(4))}
    lines.extend(f"{toml_string(key)} = {toml_value(value)}" for key, value in extension.items())
    lines.append("[x-data]")
    lines.append(f"long = {toml_value([random_text(rng, 30) for _ in range(6)])}")
    lines.append(f"nested = {toml_value({'a': {'b': random_value(rng, 1)}})}")
    return "\n".join(lines) + "\n"


def main():
    probe, corpus = sys.argv[1], Path(sys.argv[2])
    rng = random.Random(20261217)
    documents = [(path.name, path.read_text(encoding="utf-8")) for path in sorted(corpus.glob("*.wexl"))]
    if len(documents) < 5:
        sys.exit(f"the corpus folder {corpus} holds {len(documents)} documents")
    for number in range(GENERATED):
        text = generated_document(rng, number)
        tomllib.loads(text)  # the generator writes TOML 1.0
        documents.append((f"generated {number}", text))

    request = "".join(text.encode("utf-8").hex() + "\n" for _, text in documents)
    run = subprocess.run([probe], input=request, capture_output=True, text=True, encoding="utf-8", check=True)
    answers = run.stdout.split("\n")[:-1]
    if len(answers) != len(documents):
        sys.exit(f"{len(documents)} documents, {len(answers)} answers")

    failures = []
    compared = spread = 0
    for (label, source), line in zip(documents, answers):
        answer = json.loads(line)
        if "diagnostics" in answer:
            failures.append(f"{label}: {answer['diagnostics']}\n{source}")
            continue
        text = answer["text"]
        if not answer["stable"]:
            failures.append(f"{label}: writing the re-read document changed the text\n{text}")
        if spreads_inline_table(text):
            spread += 1
            continue
        try:
            theirs = tomllib.loads(text)
        except tomllib.TOMLDecodeError as error:
            failures.append(f"{label}: tomllib refused the canonical text: {error}\n{text}")
            continue
        compared += 1
        if (difference := same_maps(answer["tree"], tagged(theirs)["value"], "")) is not None:
            failures.append(f"{label}: {difference}\n{text}")

    for failure in failures[:10]:
        print(failure, file=sys.stderr)
    print(f"{len(documents)} documents, {compared} compared with tomllib, {spread} with inline tables over lines")
    if failures:
        sys.exit(f"{len(failures)} documents failed")
    if spread == 0 or compared < GENERATED // 2:
        sys.exit("the corpus no longer covers both forms")


if __name__ == "__main__":
    main()
