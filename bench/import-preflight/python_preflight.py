"""The key checks of an import preflight in Python, as the baseline.

Reads the JSON file named by argv[1], checks every item's "pk" (string) and
"sk" (number) keys as the import preflight does, finds duplicate keys, and
prints "seconds peak_kib valid duplicates".
"""
import json
import re
import resource
import sys
import time
from decimal import Decimal, InvalidOperation

NUMBER = re.compile(r"[+-]?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?\Z")


def number_key(value):
    if isinstance(value, dict) and len(value) == 1 and isinstance(value.get("N"), str):
        value = value["N"]
    if isinstance(value, bool):
        return None
    text = value.strip() if isinstance(value, str) else (json.dumps(value) if isinstance(value, (int, float)) else None)
    if not text or not NUMBER.match(text):
        return None
    try:
        return Decimal(text).normalize()
    except InvalidOperation:
        return None


def main():
    start = time.perf_counter()
    with open(sys.argv[1], encoding="utf-8") as f:
        items = json.loads(f.read())
    seen = {}
    valid = duplicates = 0
    preview = []
    for index, item in enumerate(items):
        if not isinstance(item, dict):
            continue
        pk = item.get("pk")
        if not isinstance(pk, str) or not pk.strip() or len(pk.encode()) > 2048:
            continue
        sk = number_key(item.get("sk"))
        if sk is None:
            continue
        key = (pk, sk)
        if key in seen:
            duplicates += 1
            continue
        seen[key] = index
        valid += 1
        if len(preview) < 5:
            preview.append({name: json.dumps(v)[:120] for name, v in sorted(item.items())[:8]})
    elapsed = time.perf_counter() - start
    print(f"{elapsed:.6f} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss} {valid} {duplicates}")


main()
