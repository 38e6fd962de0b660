"""Exports with snapshot = true through wexl-run against moto (endpoint read
from $CORVABEL_MOTO_STATE_DIR/endpoint): each format's Parquet file counted and
read by DuckDB (snapshot-tool count and values), the store's records read with
sqlite3, a store that refuses the record, and the staging folders that must
never remain.

Usage: wexl_snapshot_moto.py WEXL_RUN SNAPSHOT_TOOL
"""

import glob
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import uuid

import boto3

REGION = "us-east-1"
ACCOUNT = "123456789012"
ITEMS = 300
failures = 0


def check(name, got, want):
    global failures
    if got != want:
        failures += 1
        print(f"{name}: differs\n  got  {got!r}\n  want {want!r}", file=sys.stderr)


def plain(tagged):
    kind, content = tagged["type"], tagged.get("value")
    if kind == "integer":
        return int(content)
    if kind == "list":
        return [plain(v) for v in content]
    if kind in ("map", "nativeMap"):
        return {k: plain(v) for k, v in content.items()}
    return content


class Runner:
    def __init__(self, binary, work):
        self.binary = binary
        self.collection = os.path.join(work, "collection")
        self.app_data = os.path.join(work, "app-data")
        os.mkdir(self.collection)
        os.mkdir(self.app_data)
        open(os.path.join(self.collection, "collection.wexl"), "w").close()

    def run(self, stem, text):
        path = os.path.join(self.collection, stem + ".wexl")
        with open(path, "w") as f:
            f.write(f'version = "1.0"\nname = "{stem}"\n' + text)
        done = subprocess.run([self.binary, "--collection", self.collection, "--app-data", self.app_data, path],
                              capture_output=True, text=True, timeout=240)
        if done.returncode != 0:
            raise SystemExit(f"wexl-run failed ({done.returncode}): {done.stdout}\n{done.stderr}")
        # The store prints its own lines when the snapshot opens it.
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        return {o["name"]: o for o in lines[-1]["result"]["outcomes"]}

    def staging_left(self):
        return [n for n in os.listdir(self.app_data) if n.startswith(".wexl-snapshot-")]

    def snapshot_dirs(self, snapshot_id):
        return glob.glob(os.path.join(self.app_data, "sql-snapshots", "v1", "*", f"snapshot_id={snapshot_id}"))

    def records(self):
        with sqlite3.connect(os.path.join(self.app_data, "corvabel.db")) as db:
            db.row_factory = sqlite3.Row
            return {r["snapshot_id"]: dict(r) for r in db.execute("SELECT * FROM table_snapshots")}


def count_rows(tool, parquet):
    done = subprocess.run([tool, "count", parquet], capture_output=True, text=True, timeout=120)
    return json.loads(done.stdout)


def column_values(tool, parquet, column):
    done = subprocess.run([tool, "values", parquet, column], capture_output=True, text=True, timeout=120)
    return json.loads(done.stdout)


# Numbers beyond a double on the first items only: their columns still get
# exact types, and a column that holds a text as well becomes text.
EXACT = {
    0: {"big": {"N": "9007199254740993"}, "huge": {"N": "12345678901234567890123456789012345678"},
        "exact": {"N": "0.30000000000000000004"}, "mixed": {"N": "1"}},
    1: {"big": {"N": "-9007199254740993"}, "huge": {"N": "1"}, "exact": {"N": "1"}, "mixed": {"S": "x"}},
}
# Texts that look like numbers, one per item in turn.
CODES = ["1.1", "1e5", "-0"]
# The column types of the snapshot, the same for every export format: a CSV
# field cannot tell a text from a number, the items the export wrote can.
TYPES = {"n": "BIGINT", "price": "DECIMAL(18,2)", "big": "BIGINT", "huge": "DECIMAL(38,0)",
         "exact": "DECIMAL(38,20)", "mixed": "VARCHAR", "tags": "JSON", "nested": "JSON", "code": "VARCHAR"}
# Distinct values of some columns as DuckDB's text (None: items without it).
VALUES = {"code": sorted(CODES), "huge": ["1", "12345678901234567890123456789012345678", None],
          "exact": ["0.30000000000000000004", "1.00000000000000000000", None]}


def seed(ddb, table):
    ddb.create_table(TableName=table, BillingMode="PAY_PER_REQUEST",
                     KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}])
    for start in range(0, ITEMS, 25):
        puts = [{"PutRequest": {"Item": {"pk": {"S": f"item-{i:04d}"}, "n": {"N": str(i)},
                                         "price": {"N": "1.50"}, "tags": {"SS": ["a", "b"]},
                                         "nested": {"M": {"ok": {"BOOL": i % 2 == 0}}},
                                         "code": {"S": CODES[i % len(CODES)]},
                                         **EXACT.get(i, {})}}}
                for i in range(start, min(start + 25, ITEMS))]
        ddb.batch_write_item(RequestItems={table: puts})


def export_block(name, arn, fmt):
    return f"""
[[dynamodb.export]]
name = "{name}"
tableArn = "{arn}"
segments = 4
snapshot = true
target = {{ type = "file", format = "{fmt}" }}
"""


def snapshots_of_three_formats(runner, tool, endpoint, arn):
    text = f'\n[defaults]\nendpointUrl = "{endpoint}"\n'
    formats = {"Csv": "csv", "Gzip": "jsonl-gzip", "Typed": "dynamodb-jsonl"}
    for name, fmt in formats.items():
        text += export_block(name, arn, fmt)
    by_name = runner.run("formats", text)
    records = runner.records()
    for name, fmt in formats.items():
        outcome = by_name[name]
        check(f"{name} status", (outcome["status"], outcome.get("error")), ("success", None))
        if outcome["status"] != "success":
            continue
        result = plain(outcome["result"])
        plain_format = fmt != "dynamodb-jsonl"
        check(f"{name} keys", sorted(result),
              sorted(["outputPath", "format", "exportedCount", "outputSizeBytes", "segmentCount", "jobId",
                      "snapshotId"] + (["warnings"] if plain_format else [])))
        if plain_format:
            check(f"{name} warning", result.get("warnings"), [
                f'The {fmt} format cannot carry the DynamoDB types of "tags" (string set): they read back as other '
                'types. Export as dynamodb-jsonl to keep every type.'])
            check(f"{name} run warning", outcome.get("warnings"), result.get("warnings"))
        check(f"{name} snapshotId", result["snapshotId"], result["jobId"])
        check(f"{name} exported", result["exportedCount"], ITEMS)
        check(f"{name} export file stays", os.path.exists(result["outputPath"]), True)
        dirs = runner.snapshot_dirs(result["jobId"])
        check(f"{name} one snapshot folder", len(dirs), 1)
        if len(dirs) != 1:
            continue
        parquet = os.path.join(dirs[0], "part-0.parquet")
        check(f"{name} rows", count_rows(tool, parquet), {"rows": ITEMS})
        for column, want in VALUES.items():
            check(f"{name} {column} values", column_values(tool, parquet, column), {"values": want})
        record = records.get(result["jobId"], {})
        got = {k: record.get(k) for k in ("source_type", "table_arn", "table_name", "output_format",
                                          "output_file_path", "export_format", "export_file_path",
                                          "export_size_bytes", "artifact_status", "artifact_error",
                                          "is_available", "is_deleted")}
        check(f"{name} record", got, {
            "source_type": "dynamo-snapshot", "table_arn": arn, "table_name": arn.split("/")[-1],
            "output_format": "parquet", "output_file_path": dirs[0], "export_format": fmt,
            "export_file_path": result["outputPath"], "export_size_bytes": result["outputSizeBytes"],
            "artifact_status": "ready", "artifact_error": None, "is_available": 1, "is_deleted": 0})
        for column in ("created_at", "completed_at", "last_checked_at"):
            check(f"{name} {column}", str(record.get(column)).endswith("+00:00"), True)
        check(f"{name} size", (record.get("output_size_bytes") or 0) > 0, True)
        schema = {c["name"]: c["dataType"] for c in json.loads(record.get("schema_json") or "[]")}
        check(f"{name} column types", {k: schema.get(k) for k in TYPES}, TYPES)
    check("one record per snapshot", len(records), len(formats))
    check("no staging folder", runner.staging_left(), [])


def refused_record(runner, endpoint, arn):
    db_path = os.path.join(runner.app_data, "corvabel.db")
    with sqlite3.connect(db_path) as db:
        db.execute("CREATE TRIGGER refuse_snapshots BEFORE INSERT ON table_snapshots "
                   "BEGIN SELECT RAISE(ABORT, 'snapshots refused'); END")
    text = f'\n[defaults]\nendpointUrl = "{endpoint}"\n' + export_block("Refused", arn, "jsonl")
    outcome = runner.run("refused", text)["Refused"]
    error = outcome.get("error") or {}
    check("refused status", outcome["status"], "failed")
    check("refused code", error.get("code"), "WEXL_IO")
    check("refused message", str(error.get("message")).startswith("Database error: "), True)
    check("refused names the store's text", "snapshots refused" in str(error.get("message")), True)
    progress = (error.get("details") or {}).get("progress")
    partial = plain(progress) if progress else {}
    check("refused keeps the export result", (partial.get("exportedCount"), "snapshotId" in partial),
          (ITEMS, False))
    if partial.get("jobId"):
        check("refused snapshot folder removed", runner.snapshot_dirs(partial["jobId"]), [])
        check("refused export file stays", os.path.exists(partial["outputPath"]), True)
    check("refused leaves no staging folder", runner.staging_left(), [])
    with sqlite3.connect(db_path) as db:
        db.execute("DROP TRIGGER refuse_snapshots")


def main():
    binary, tool = sys.argv[1], sys.argv[2]
    endpoint = open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")).read().strip()
    ddb = boto3.client("dynamodb", endpoint_url=endpoint, region_name=REGION,
                       aws_access_key_id="testing", aws_secret_access_key="testing")
    table = "wexl-snap-" + uuid.uuid4().hex[:8]
    seed(ddb, table)
    arn = f"arn:aws:dynamodb:{REGION}:{ACCOUNT}:table/{table}"
    with tempfile.TemporaryDirectory(prefix="wexl-snap-") as work:
        runner = Runner(binary, work)
        snapshots_of_three_formats(runner, tool, endpoint, arn)
        refused_record(runner, endpoint, arn)
    if failures:
        print(f"{failures} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("wexl snapshot checks passed")


if __name__ == "__main__":
    main()
