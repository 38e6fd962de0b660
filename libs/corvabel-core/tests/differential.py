#!/usr/bin/env python3
"""The template casts and operation-name normalisation against Python.

  differential.py PROBE

- 'string' cast and in-text rendering of 100,000 doubles equal
  format(Decimal(repr(x)).normalize(), 'f') ("-0" for negative zero);
- the 'number' cast accepts exactly the texts json.loads reads as a finite
  number (blanks, NaN and Infinity refused), with the same value, and the
  'integer' cast exactly those it reads as an integer of the signed 64-bit
  range;
- normalize_operation_name equals str.lower() with every run of White_Space
  replaced by "_".
"""
import json
import math
import random
import re
import struct
import subprocess
import sys
import unicodedata
from decimal import Decimal

WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(chr(c) for c in range(0x2000, 0x200B)) + "\u2028\u2029\u202f\u205f\u3000"
WHITE_RUN = re.compile("[" + re.escape(WHITE_SPACE) + "]+")


def expected_text(x):
    return format(Decimal(repr(x)).normalize(), "f")


def random_doubles(rng, count):
    special = [0.0, -0.0, 1.0, -1.0, 0.1, 1e21, 1e22, 1e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
               9007199254740993.0, 2.0 ** 63, -2.0 ** 63, 123456789.125, 1e16, 1e-5]
    out = list(special)
    while len(out) < count:
        kind = rng.randrange(4)
        if kind == 0:
            x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        elif kind == 1:
            x = float(rng.randrange(-10 ** 17, 10 ** 17))
        elif kind == 2:
            x = round(rng.uniform(-1000, 1000), rng.randrange(0, 8))
        else:
            x = rng.uniform(0.5, 1.0) * 10.0 ** rng.randrange(-30, 30)
        if math.isfinite(x):
            out.append(x)
    return out[:count]


def python_number(text):
    if any(c.isspace() for c in text):
        return None
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def outcome(value, integer_only):
    if value is None:
        return "-"
    if isinstance(value, int) and -2 ** 63 <= value < 2 ** 63:
        return "i:%d" % value
    if integer_only:
        return "-"
    return "f:" + struct.pack(">d", float(value)).hex()


def random_number_texts(rng, count):
    alphabet = "0123456789" * 3 + "--++..eeE " + "x\t\u0661\uff11"
    words = ["NaN", "Infinity", "-Infinity", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
             "-9223372036854775809", "1e400", "1e-400", "-0", "-0.0", "0e0", "00", "true", "[1]", "\"1\"", "1.", ".5"]
    out = list(words)
    while len(out) < count:
        if rng.randrange(3) == 0:
            text = rng.choice(["", "-"]) + str(rng.randrange(10 ** rng.randrange(1, 22)))
            if rng.randrange(2):
                text += "." + str(rng.randrange(1000))
            if rng.randrange(2):
                text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randrange(400))
        else:
            text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
        out.append(text)
    return out


def random_names(rng, count):
    assigned = [c for c in range(0x20, 0x30000)
                if unicodedata.category(chr(c)) not in ("Cn", "Cs", "Co")]
    interesting = [ord(c) for c in "AΣσςΟΛİIiẞßǅﬃΐ_ \t"] + [ord(c) for c in WHITE_SPACE] + [0x0345, 0x00AD, 0x2019, 0x0307]
    out = ["", "  Load  Orders  ", "ΟΔΟΣ", "ΣΑ Σ", "Σ", "AΣ.B", "İSTANBUL"]
    while len(out) < count:
        pool = interesting if rng.randrange(2) else assigned
        out.append("".join(chr(rng.choice(pool)) for _ in range(rng.randrange(0, 10))))
    return out


def main():
    probe = sys.argv[1]
    rng = random.Random(8110)
    doubles = random_doubles(rng, 100_000)
    numbers = random_number_texts(rng, 50_000)
    names = random_names(rng, 20_000)
    requests = []
    for x in doubles:
        requests.append("render %016x" % struct.unpack("<Q", struct.pack("<d", x))[0])
    for text in numbers:
        requests.append("number " + (text.encode().hex() or "."))
    for name in names:
        requests.append("lower " + (name.encode("utf-8", "surrogatepass").hex() or "."))
    result = subprocess.run([probe], input="\n".join(requests) + "\n", capture_output=True, text=True, check=True)
    answers = result.stdout.split("\n")
    failures = []
    index = 0
    for x in doubles:
        want = expected_text(x)
        got = answers[index]
        index += 1
        if got != "%s <%s>" % (want, want):
            failures.append("double %r: want %s, got %s" % (x, want, got))
    for text in numbers:
        value = python_number(text)
        want = "%s %s" % (outcome(value, False), outcome(value, True))
        got = answers[index]
        index += 1
        if got != want:
            failures.append("number %r: want %s, got %s" % (text, want, got))
    for name in names:
        want = WHITE_RUN.sub("_", name.lower())
        got_hex = answers[index]
        index += 1
        got = bytes.fromhex("" if got_hex == "." else got_hex).decode("utf-8")
        if got != want:
            failures.append("name %r: want %r, got %r" % (name, want, got))
    for failure in failures[:30]:
        print(failure)
    print("%d doubles, %d number texts, %d names; %d differences" % (len(doubles), len(numbers), len(names), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
