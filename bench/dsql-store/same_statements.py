#!/usr/bin/env python3
"""The DSQL store's statements through Python's sqlite3 and json, one
operation in one transaction; prints the seconds the work took (start-up and
connecting excluded). Usage: same_statements.py DB OPERATION CONNECTION_ID"""

import json
import sqlite3
import sys
import time


def replace_catalog(db, connection_id):
    schemas = [f"schema_{s:02d}" for s in range(50)]
    tables = [(schemas[t % 50], f"table_{t:05d}", "table", t, None) for t in range(10_000)]
    domains = [{"oid": 16384 + i, "schema": "public", "name": f"d{i}", "baseTypeOid": 25, "baseTypeModifier": -1}
               for i in range(20)]
    start = time.perf_counter()
    domains_json = json.dumps(domains, separators=(",", ":"))
    listed = {(s, n) for s, n, *_ in tables}
    with db:  # commits the BEGIN below
        db.execute("BEGIN")
        db.execute("DELETE FROM dsql_catalog_table WHERE connection_id = ?", (connection_id,))
        db.execute("DELETE FROM dsql_catalog_schema WHERE connection_id = ?", (connection_id,))
        db.execute("DELETE FROM dsql_catalog_load WHERE connection_id = ?", (connection_id,))
        db.execute("INSERT INTO dsql_catalog_load (connection_id, loaded_at, domains_json) VALUES (?, ?, ?)",
                   (connection_id, "2026-01-01T00:00:00+00:00", domains_json))
        db.executemany("INSERT INTO dsql_catalog_schema (connection_id, name, position) VALUES (?, ?, ?)",
                       [(connection_id, s, i) for i, s in enumerate(schemas)])
        db.executemany("INSERT INTO dsql_catalog_table (connection_id, schema_name, name, kind, estimated_rows, "
                       "comment, position) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       [(connection_id, s, n, k, e, c, i) for i, (s, n, k, e, c) in enumerate(tables)])
        described = db.execute("SELECT schema_name, table_name FROM dsql_catalog_description WHERE connection_id = ?",
                               (connection_id,)).fetchall()
        for schema, table in described:
            if (schema, table) not in listed:
                db.execute("DELETE FROM dsql_catalog_description WHERE connection_id = ? AND schema_name = ? AND "
                           "table_name = ?", (connection_id, schema, table))
    return time.perf_counter() - start


def cached_catalog(db, connection_id):
    start = time.perf_counter()
    with db:  # commits the BEGIN below
        db.execute("BEGIN")
        loaded_at = db.execute("SELECT loaded_at FROM dsql_catalog_load WHERE connection_id = ? LIMIT 1",
                               (connection_id,)).fetchone()[0]
        schemas = [{"name": n} for (n,) in db.execute(
            "SELECT name FROM dsql_catalog_schema WHERE connection_id = ? ORDER BY position", (connection_id,))]
        kinds = {"table", "view", "materializedView", "partitionedTable", "foreignTable"}
        tables = []
        for s, n, k, e, c in db.execute("SELECT schema_name, name, kind, estimated_rows, comment FROM "
                                        "dsql_catalog_table WHERE connection_id = ? ORDER BY position",
                                        (connection_id,)):
            if k not in kinds:
                raise ValueError(k)
            tables.append({"schema": s, "name": n, "kind": k, "estimatedRows": e, "comment": c})
    catalog = {"connectionId": connection_id, "schemas": schemas, "tables": tables, "loadedAt": loaded_at,
               "isStale": False}
    assert len(catalog["tables"]) == 10_000
    return time.perf_counter() - start


def list_clusters(db, _):
    start = time.perf_counter()
    clusters = []
    with db:  # commits the BEGIN below
        db.execute("BEGIN")
        for row in db.execute("SELECT id, arn, identifier, profile, account_id, region, status, endpoint, "
                              "witness_region, peer_cluster_arns_json, encryption_type, encryption_status, "
                              "kms_key_arn, deletion_protection, created_at, tags_json, source, described, "
                              "discovered_at, last_seen_discovery_id, is_stale FROM dsql_cluster "
                              "ORDER BY region, identifier, profile"):
            if row[16] not in ("discovered", "manual"):
                raise ValueError(row[16])
            clusters.append({"id": row[0], "arn": row[1], "identifier": row[2], "profile": row[3],
                             "accountId": row[4], "region": row[5], "status": row[6], "endpoint": row[7],
                             "witnessRegion": row[8], "peerClusterArns": json.loads(row[9]),
                             "encryptionType": row[10], "encryptionStatus": row[11], "kmsKeyArn": row[12],
                             "deletionProtection": None if row[13] is None else bool(row[13]),
                             "createdAt": row[14], "tags": json.loads(row[15]), "source": row[16],
                             "described": bool(row[17]), "discoveredAt": row[18], "isStale": bool(row[20])})
    assert len(clusters) == 2_000
    return time.perf_counter() - start


def main():
    path, operation, connection_id = sys.argv[1:4]
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA foreign_keys = ON")
    elapsed = {"replace_catalog": replace_catalog, "cached_catalog": cached_catalog,
               "list_clusters": list_clusters}[operation](db, connection_id)
    db.close()
    print(f"{elapsed:.9f}")


if __name__ == "__main__":
    main()
