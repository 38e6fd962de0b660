"""The same 1,000,000 mixed rows as the decoding benchmark, converted with
Python's int, Decimal and json; prints the seconds taken."""
import json
import sys
import time
from decimal import Decimal


def rows(n):
    for i in range(n):
        yield (str(i * 7919 - 500000), f"{i % 1000}.{i % 100:02d}", "t" if i % 2 else "f",
               f'{{"k":{i},"v":"{i % 97}.50","a":[1,2,3]}}', f"label {i}")


def main():
    n = int(sys.argv[1])
    data = list(rows(n))
    start = time.perf_counter()
    out = []
    for a, b, c, d, e in data:
        out.append({"a": int(a), "b": Decimal(b), "c": c == "t",
                    "d": json.loads(d, parse_float=Decimal), "e": e})
    print(f"{time.perf_counter() - start:.6f}")


main()
