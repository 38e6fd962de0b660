#!/usr/bin/env python3
"""Python side of the request-document export benchmark.

Usage: boto3_export.py ENDPOINT ITEMS FORMAT (FORMAT jsonl-gzip or csv).
Exports the stub's table the way a script would: 8 threads each scan one
segment with boto3 (pages of 1,000) into a queue of 8 pages; the main thread
turns every item into Python values with TypeDeserializer and writes it as a
compact JSON line with sorted keys, into gzip.open (level 6) for jsonl-gzip,
or into a staging file whose lines a csv.writer then turns into rows over
the sorted column set for csv. Prints "items_per_second RATE".
"""
import base64
import csv
import decimal
import gzip
import json
import os
import queue
import sys
import tempfile
import threading
import time

import boto3
from boto3.dynamodb.types import TypeDeserializer
from botocore.config import Config

SEGMENTS = 8


def number(value):
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, (set, frozenset)):
        return sorted(value)
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(value).decode()
    raise TypeError(type(value))


def scan_segment(endpoint, segment, pages):
    client = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id="bench", aws_secret_access_key="bench",
                          config=Config(retries={"max_attempts": 1}))
    request = {"TableName": "arn:aws:dynamodb:us-east-1:123456789012:table/bench", "Limit": 1000,
               "Segment": segment, "TotalSegments": SEGMENTS}
    start = None
    while True:
        page = client.scan(**(dict(request, ExclusiveStartKey=start) if start else request))
        pages.put(page["Items"])
        start = page.get("LastEvaluatedKey")
        if not start:
            break
    pages.put(None)


def export(endpoint, fmt, folder):
    pages = queue.Queue(maxsize=8)
    threads = [threading.Thread(target=scan_segment, args=(endpoint, s, pages)) for s in range(SEGMENTS)]
    for thread in threads:
        thread.start()
    deserializer = TypeDeserializer()
    staged = os.path.join(folder, "staged.jsonl")
    out = gzip.open(os.path.join(folder, "out.jsonl.gz"), "wt", encoding="utf-8", compresslevel=6) \
        if fmt == "jsonl-gzip" else open(staged, "w", encoding="utf-8")
    columns = set()
    done, count = 0, 0
    with out:
        while done < SEGMENTS:
            items = pages.get()
            if items is None:
                done += 1
                continue
            for raw in items:
                item = {k: deserializer.deserialize(v) for k, v in raw.items()}
                if fmt == "csv":
                    columns.update(item)
                out.write(json.dumps(item, default=number, sort_keys=True, separators=(",", ":"),
                                     ensure_ascii=False))
                out.write("\n")
                count += 1
    for thread in threads:
        thread.join()
    if fmt == "csv":
        header = sorted(columns)
        with open(staged, encoding="utf-8") as lines, \
                open(os.path.join(folder, "out.csv"), "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f, lineterminator="\n")
            writer.writerow(header)
            for line in lines:
                item = json.loads(line)
                writer.writerow(["" if item.get(c) is None else item[c] if isinstance(item[c], str)
                                 else json.dumps(item[c], separators=(",", ":"), ensure_ascii=False)
                                 for c in header])
    return count


def main():
    endpoint, items, fmt = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with tempfile.TemporaryDirectory() as folder:
        started = time.perf_counter()
        count = export(endpoint, fmt, folder)
        elapsed = time.perf_counter() - started
    if count != items:
        print(f"exported {count} items, expected {items}")
        return 1
    print(f"items_per_second {count / elapsed:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
