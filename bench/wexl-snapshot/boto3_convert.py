"""Converts a dynamodb-jsonl export (one typed item per line) into plain
JSON Lines the way a script would: boto3's TypeDeserializer per item, then
json.dumps. Prints the seconds the conversion took (interpreter start-up
not counted).

Usage: boto3_convert.py TYPED_FILE PLAIN_FILE
"""

import base64
import decimal
import json
import sys
import time

from boto3.dynamodb.types import Binary, TypeDeserializer


def plain(value):
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, (set, frozenset)):
        return [plain(v) for v in value]
    if isinstance(value, Binary):
        return base64.b64encode(value.value).decode()
    raise TypeError(type(value))


def main():
    source, target = sys.argv[1], sys.argv[2]
    deserializer = TypeDeserializer()
    started = time.perf_counter()
    with open(source) as rows, open(target, "w") as out:
        for line in rows:
            item = {k: deserializer.deserialize(v) for k, v in json.loads(line).items()}
            out.write(json.dumps(item, default=plain))
            out.write("\n")
    print(f"{time.perf_counter() - started:.6f}")


if __name__ == "__main__":
    main()
