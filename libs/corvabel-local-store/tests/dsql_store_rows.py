#!/usr/bin/env python3
"""Runs the dsql-store driver and reads the rows it wrote with SQLite itself:
cluster ids are SHA-1 digests of the NUL-joined parts, stored JSON is compact
with keys in the written order, connection ids are version-4 UUIDs."""

import hashlib
import json
import sqlite3
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

DRIVER = sys.argv[1]
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)


def run(data_dir, operation, *args, expect_exit=0):
    command = [DRIVER, str(data_dir), operation]
    if args:
        command.append(json.dumps(list(args)))
    done = subprocess.run(command, capture_output=True, text=True, timeout=30)
    check(done.returncode == expect_exit, f"{operation}: exit {done.returncode}, stderr {done.stderr!r}")
    # The store set-up writes its console lines to stderr before any failure.
    return json.loads(done.stdout) if done.returncode == 0 else done.stderr.strip().splitlines()[-1]


def expected_id(profile, account, region, cluster):
    digest = hashlib.sha1(b"".join(part.encode() + b"\0" for part in (profile, account, region, cluster)))
    return "dsql-cluster-" + digest.hexdigest()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def cluster(profile, region, name, account="123456789012", **extra):
    record = {
        "id": expected_id(profile, account, region, name),
        "arn": f"arn:aws:dsql:{region}:{account}:cluster/{name}",
        "identifier": name, "profile": profile, "accountId": account, "region": region,
        "status": "ACTIVE", "endpoint": None, "witnessRegion": None, "peerClusterArns": [],
        "encryptionType": None, "encryptionStatus": None, "kmsKeyArn": None, "deletionProtection": None,
        "createdAt": None, "tags": {}, "source": "manual", "described": True,
        "discoveredAt": "2026-01-01T00:00:00.123+00:00", "isStale": False,
    }
    record.update(extra)
    return record


def main():
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "data"
        check(run(data, "dsql_cluster_id", "p", "a", "r", "c")
              == "dsql-cluster-1ac1c949f0aadd02c3878267119e28ef9786bda1", "check value of the cluster id")
        check(run(data, "dsql_cluster_id", "dev", "123456789012", "eu-west-1", "abc")
              == expected_id("dev", "123456789012", "eu-west-1", "abc"), "cluster id against hashlib")

        found = [cluster("dev", "eu-west-1", "abc", peerClusterArns=["b", "a"], tags={"z": "1", "a": "2"}),
                 cluster("dev", "eu-west-1", "déf")]
        check(run(data, "upsert_discovered_clusters",
                  {"profile": "dev", "region": "eu-west-1", "account": None}, True, found, "disc-1") is None,
              "upsert prints null")
        listed = run(data, "list_clusters")
        check([c["identifier"] for c in listed] == ["abc", "déf"], "clusters listed by identifier")
        check(list(listed[0].keys()) == list(found[0].keys()), "cluster payload key order")
        check(listed[0]["source"] == "discovered" and listed[0]["tags"] == {"a": "2", "z": "1"}, "cluster read back")

        saved = run(data, "save_connection",
                    {"id": None, "profileName": "dev", "clusterArn": found[0]["arn"], "role": "admin",
                     "titleColour": "violet"}, "2026-01-01T00:00:00+00:00")
        check(list(saved.keys()) == ["outcome", "connection", "identityChanged"], "saved connection keys")
        check(saved["outcome"] == "created" and saved["connection"]["isAdmin"] is True, "created admin connection")
        connection_id = saved["connection"]["id"]
        check(uuid.UUID(connection_id).version == 4 and str(uuid.UUID(connection_id)) == connection_id,
              "connection id is a lower-case version-4 UUID")
        again = run(data, "save_connection",
                    {"profileName": "dev", "clusterArn": found[0]["arn"], "role": "admin"}, "later")
        check(again["outcome"] == "existing" and again["connection"]["titleColour"] == "violet", "existing kept")
        check(run(data, "save_connection", {"id": "gone", "profileName": "dev", "clusterArn": "x", "role": "r"},
                  "t", expect_exit=1) == "DSQL connection gone was not found", "not-found message")

        domains = [{"oid": 16385, "schema": "public", "name": "email", "baseTypeOid": 25, "baseTypeModifier": -1}]
        catalog = {"connectionId": connection_id, "schemas": [{"name": "public"}],
                   "tables": [{"schema": "public", "name": "orders", "kind": "partitionedTable",
                               "estimatedRows": 12, "comment": None}],
                   "loadedAt": "2026-01-01T00:00:00+00:00", "isStale": False}
        run(data, "replace_catalog", catalog, domains)
        description = {"schema": "public", "name": "orders", "kind": "table",
                       "columns": [{"name": "id", "typeName": "uuid", "baseType": None, "nullable": False,
                                    "default": None, "identity": None, "generated": None, "comment": "ключ"}],
                       "primaryKey": ["id"], "indexes": [], "foreignKeys": [], "estimatedRows": None,
                       "comment": None, "ddl": "CREATE TABLE public.orders (id uuid NOT NULL);",
                       "editability": {"editable": True, "reason": None, "keyColumns": ["id"]}}
        run(data, "store_description", connection_id, {"description": description, "loadedAt": "2026-01-02T00:00:00+00:00"})
        check(run(data, "stored_description", connection_id, "public", "nope") is None, "no description is null")
        check(run(data, "cached_catalog", connection_id) == catalog, "catalogue read back")

        db = sqlite3.connect(data / "corvabel.db")
        try:
            for row_id, profile, account, region, identifier in db.execute(
                    "SELECT id, profile, account_id, region, identifier FROM dsql_cluster"):
                check(row_id == expected_id(profile, account, region, identifier), f"stored id of {identifier}")
            peers, tags, source, discovery = db.execute(
                "SELECT peer_cluster_arns_json, tags_json, source, last_seen_discovery_id FROM dsql_cluster "
                "WHERE identifier = 'abc'").fetchone()
            check((peers, tags, source, discovery) == ('["b","a"]', '{"a":"2","z":"1"}', "discovered", "disc-1"),
                  f"stored cluster texts {peers} {tags}")
            check(db.execute("SELECT title_colour, last_used_at FROM dsql_connection").fetchone() == ("violet", None),
                  "stored connection")
            check(db.execute("SELECT domains_json FROM dsql_catalog_load").fetchone()[0] == compact(domains),
                  "domains JSON compact, keys in order")
            check(db.execute("SELECT kind, position FROM dsql_catalog_table").fetchone() == ("partitionedTable", 0),
                  "catalogue kind text")
            text, version = db.execute("SELECT description_json, format_version FROM dsql_catalog_description").fetchone()
            check(version == 1 and text == compact(description), "description JSON compact, keys in order")
            check(list(json.loads(text).keys()) == ["schema", "name", "kind", "columns", "primaryKey", "indexes",
                                                     "foreignKeys", "estimatedRows", "comment", "ddl", "editability"],
                  "description key order")
        finally:
            db.close()

        check(run(data, "delete_connection", connection_id) is True, "delete answers true")
        db = sqlite3.connect(data / "corvabel.db")
        try:
            left = db.execute("SELECT (SELECT count(*) FROM dsql_catalog_load) + "
                              "(SELECT count(*) FROM dsql_catalog_description)").fetchone()[0]
            check(left == 0, "caches deleted with the connection")
        finally:
            db.close()

    for failure in FAILURES:
        print("FAILED:", failure)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
