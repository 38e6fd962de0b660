"""The reading side of a request-document import in Python, as the baseline.

Reads the gzip JSON Lines file named by argv[1] line by line, parses each
item with exact numbers (Decimal), checks its "pk" (string) and "sk"
(number) keys, finds repeated keys with a set, and writes every item to a
spool file in the same tagged form. Prints "seconds peak_kib items".
"""
import gzip
import json
import resource
import sys
import tempfile
import time
from decimal import Decimal


def tagged(value):
    if value is None:
        return {"type": "null"}
    if isinstance(value, bool):
        return {"type": "bool", "value": value}
    if isinstance(value, (int, Decimal)):
        return {"type": "decimal", "value": str(value)}
    if isinstance(value, str):
        return {"type": "string", "value": value}
    if isinstance(value, list):
        return {"type": "list", "value": [tagged(v) for v in value]}
    return {"type": "nativeMap", "value": {k: tagged(value[k]) for k in sorted(value)}}


def main():
    start = time.monotonic()
    keys = set()
    total = 0
    with gzip.open(sys.argv[1], "rt", encoding="utf-8") as source, tempfile.TemporaryFile("w+") as spool:
        for number, line in enumerate(source, 1):
            if not line.strip():
                continue
            item = json.loads(line, parse_float=Decimal)
            if not isinstance(item, dict):
                raise SystemExit(f"item {total + 1}: not a map")
            pk, sk = item.get("pk"), item.get("sk")
            if not isinstance(pk, str) or not pk or len(pk.encode()) > 2048:
                raise SystemExit(f"item {total + 1}: invalid-key-type: 'pk'")
            if isinstance(sk, bool) or not isinstance(sk, (int, Decimal)):
                raise SystemExit(f"item {total + 1}: invalid-key-type: 'sk'")
            key = (pk, Decimal(sk).normalize())
            if key in keys:
                raise SystemExit(f"item {total + 1}: duplicate-key")
            keys.add(key)
            spool.write(json.dumps(tagged(item), separators=(",", ":"), ensure_ascii=False))
            spool.write("\n")
            total += 1
    seconds = time.monotonic() - start
    print(f"{seconds:.6f} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss} {total}")


main()
