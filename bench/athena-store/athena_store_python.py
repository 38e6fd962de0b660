#!/usr/bin/env python3
"""Python side of the Athena store benchmark: the same statements through
sqlite3 and json on a copy of the benchmark's store file.

Usage: athena_store_python.py upsert STORE_FILE TABLES COLUMNS ROUNDS
       athena_store_python.py load STORE_FILE ROUNDS
Prints "seconds_per_call N" (and "peak_bytes N" for load).
"""
import hashlib
import json
import sqlite3
import sys
import time
import uuid

P, A, R, C, D = "bench", "111122223333", "us-east-1", "AwsDataCatalog", "sales"

UPDATE = (
    "UPDATE athena_table SET id = ?, database_id = ?, table_type = ?, columns_json = ?, partition_keys_json = ?, "
    "parameters_json = ?, created_at = ?, updated_at = ?, discovered_at = ?, last_seen_discovery_id = ?, "
    "is_stale = ? WHERE athena_table.profile = ? AND athena_table.account_id = ? AND athena_table.region = ? "
    "AND athena_table.catalog_name = ? AND athena_table.database_name = ? AND athena_table.name = ? "
    "AND athena_table.discovered_at <= ?")
INSERT = (
    "INSERT INTO athena_table (id, database_id, profile, account_id, region, catalog_name, database_name, name, "
    "table_type, columns_json, partition_keys_json, parameters_json, created_at, updated_at, discovered_at, "
    "last_seen_discovery_id, is_stale) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT DO NOTHING")
MARK = (
    "UPDATE athena_table SET is_stale = ? WHERE athena_table.profile = ? AND athena_table.account_id = ? "
    "AND athena_table.region = ? AND athena_table.catalog_name = ? AND athena_table.database_name = ? "
    "AND athena_table.last_seen_discovery_id != ? AND athena_table.discovered_at <= ?")
SELECT = (
    "SELECT athena_table.id, athena_table.database_id, athena_table.profile, athena_table.account_id, "
    "athena_table.region, athena_table.catalog_name, athena_table.database_name, athena_table.name, "
    "athena_table.table_type, athena_table.columns_json, athena_table.partition_keys_json, "
    "athena_table.parameters_json, athena_table.created_at, athena_table.updated_at, athena_table.discovered_at, "
    "athena_table.last_seen_discovery_id, athena_table.is_stale FROM athena_table "
    "INNER JOIN (athena_database INNER JOIN athena_catalog ON athena_database.catalog_id = athena_catalog.id) "
    "ON athena_table.database_id = athena_database.id WHERE athena_table.is_stale = ? "
    "AND athena_database.is_stale = ? AND athena_catalog.is_stale = ? ORDER BY athena_table.profile, "
    "athena_table.region, athena_table.catalog_name, athena_table.database_name, athena_table.name")


def table_id(name):
    digest = hashlib.sha1("\0".join(["table", P, A, R, C, D, name]).encode()).hexdigest()
    return f"athena-table-{digest}"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def upsert(path, tables, columns, rounds):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA foreign_keys = ON")
    database_id = db.execute("SELECT id FROM athena_database WHERE name = ?", (D,)).fetchone()[0]
    records = [
        {"id": table_id(f"table_{i:05d}"), "databaseId": database_id, "name": f"table_{i:05d}",
         "tableType": "EXTERNAL_TABLE",
         "columns": [{"name": f"column_{c}", "type": "string", "comment": None if c % 2 else "a comment"}
                     for c in range(columns)],
         "partitionKeys": [{"name": "dt", "type": "string", "comment": None}],
         "parameters": {"classification": "parquet"}}
        for i in range(tables)]
    elapsed = 0.0
    for round_ in range(rounds):
        discovery_id = str(uuid.uuid4())
        # Later than every time the C++ side stored, so each row is rewritten.
        at = f"2028-01-01T00:00:{round_:02d}Z"
        started = time.perf_counter()
        rows = [(r["id"], r["databaseId"], r["tableType"], compact(r["columns"]), compact(r["partitionKeys"]),
                 compact(r["parameters"]), None, None, at, discovery_id, 0, P, A, R, C, D, r["name"], at)
                for r in records]
        db.execute("BEGIN")
        for row in rows:
            if db.execute(UPDATE, row).rowcount == 0:
                db.execute(INSERT, (row[0], row[1], P, A, R, C, D, row[16], row[2], row[3], row[4], row[5],
                                    None, None, at, discovery_id, 0))
        db.execute(MARK, (1, P, A, R, C, D, discovery_id, at))
        db.execute("COMMIT")
        elapsed += time.perf_counter() - started
    print(f"seconds_per_call {elapsed / rounds:.6f}")


def vm_value(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return 0


def load(path, rounds):
    db = sqlite3.connect(path, isolation_level=None)
    elapsed = 0.0
    peak = 0
    for _ in range(rounds):
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        before = vm_value("VmRSS:")
        started = time.perf_counter()
        tables = {}
        for row in db.execute(SELECT, (0, 0, 0)):
            tables[row[0]] = {
                "id": row[0], "databaseId": row[1], "profile": row[2], "accountId": row[3], "region": row[4],
                "catalogName": row[5], "databaseName": row[6], "name": row[7], "tableType": row[8],
                "columns": json.loads(row[9]), "partitionKeys": json.loads(row[10]),
                "parameters": None if row[11] is None else json.loads(row[11]),
                "createdAt": row[12], "updatedAt": row[13], "discoveredAt": row[14], "isStale": row[16] != 0}
        elapsed += time.perf_counter() - started
        peak = max(peak, vm_value("VmHWM:") - before)
        del tables
    print(f"seconds_per_call {elapsed / rounds:.6f}")
    print(f"peak_bytes {peak}")


if __name__ == "__main__":
    if sys.argv[1] == "upsert":
        upsert(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    else:
        load(sys.argv[2], int(sys.argv[3]))
