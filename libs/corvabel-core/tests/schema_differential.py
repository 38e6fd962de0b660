#!/usr/bin/env python3
"""The embedded request-document schema under our validator against Python's
jsonschema (Draft202012Validator with FormatChecker) and ajv (draft 2020-12,
ajv-formats), over a corpus of documents, markers and operations: valid
seeds of every kind and their mutations (required fields dropped, unknown
and "x-" keys, wrong types, expressions in literal-only fields, integers at
the signed 64-bit edges, typed-value faults, dynamic keys, ...), stored and
resolved.

  schema_differential.py PROBE SCHEMA_FILE AJV_RUNNER AJV_TOOLS_DIR SCRATCH_DIR

Python's re is not ECMA-262 (U+0085, U+FEFF and U+2028 differ), so strings
holding them are compared with ajv only; JavaScript numbers are doubles, so
integers beyond 2^53 are compared with Python only; and ajv's date-time
takes a space for "T", so a marker only ajv accepts is left to Python."""

import copy
import json
import os
import subprocess
import sys

from jsonschema import Draft202012Validator, FormatChecker

ARN = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders"
CLUSTER = "arn:aws:dsql:eu-west-1:123456789012:cluster/abc"
I64_MAX = 9223372036854775807
I64_MIN = -9223372036854775808

KEY = {"pk": "a", "sk": {"N": "1.5"}}
ITEM = {"pk": "a", "n": 3, "ok": True, "t": {"SS": ["x", "y"]}, "b": {"B": "AAEC"}, "m": {"M": {"a": {"NULL": True}}},
        "l": [1, "two", {"S": "three"}], "dyn": "${vars.v}", "${vars.tag}": "computed tag"}

# One valid operation of every kind, typed values and expressions included.
SEEDS = {
    "dynamodb.get": {"name": "get", "tableArn": ARN, "keyValues": KEY, "projectionExpression": "#a",
                     "expressionAttributeNames": {"#a": "a"}, "consistentRead": True,
                     "returnConsumedCapacity": "total", "x-note": {"a": [1]}},
    "dynamodb.query": {"name": "query", "tableArn": "${vars.arn}", "keyConditionExpression": "pk = :v",
                       "expressionAttributeValues": {":v": {"S": "a"}}, "scanIndexForward": "${vars.fwd}",
                       "limit": 10, "maxPages": "${cast(vars.n, 'integer')}", "exclusiveStartKey": KEY,
                       "returnConsumedCapacity": "${rc}"},
    "dynamodb.scan": {"name": "scan", "tableArn": ARN, "segment": 0, "totalSegments": 4, "maxItems": I64_MAX,
                      "exclusiveStartKey": "${prev.lastKey}", "dependsOn": ["get"]},
    "dynamodb.put": {"name": "put", "tableArn": ARN, "item": ITEM, "returnValues": "all-old",
                     "conditionExpression": "attribute_not_exists(pk)"},
    "dynamodb.update": {"name": "update", "tableArn": ARN, "keyValues": KEY, "setExpression": "a = :a",
                        "removeExpression": "b", "returnValues": "updated-new",
                        "expressionAttributeValues": {":a": {"NS": ["1", 2]}}},
    "dynamodb.delete": {"name": "delete", "tableArn": ARN, "keyValues": "${get.key}", "returnValues": "none"},
    "dynamodb.batchGet": {"name": "batchGet", "tableArn": ARN, "keys": [KEY, {"pk": "b"}], "consistentRead": False},
    "dynamodb.batchWrite": {"name": "batchWrite", "tableArn": ARN, "puts": [ITEM], "deletes": []},
    "dynamodb.transactWrite": {"name": "transactWrite", "tableArn": ARN, "clientRequestToken": "t", "actions": [
        {"action": "put", "item": {"pk": "a"}},
        {"action": "update", "keyValues": KEY, "updateExpression": "SET a = :a"},
        {"action": "delete", "keyValues": KEY, "tableArn": ARN},
        {"action": "condition-check", "keyValues": KEY, "conditionExpression": "attribute_exists(pk)",
         "returnValuesOnConditionCheckFailure": "all-old"},
        {"action": "${vars.action}"},
        "${vars.action}",
    ]},
    "dynamodb.transactGet": {"name": "transactGet", "tableArn": ARN, "gets": [
        {"keyValues": KEY, "projectionExpression": "a"}, {"tableArn": ARN, "keyValues": "${k}"}]},
    "dynamodb.executeStatement": {"name": "executeStatement", "region": "eu-west-1", "statement": "SELECT 1",
                                  "parameters": [1, {"S": "a"}, "${p}"], "nextToken": "n"},
    "dynamodb.describeTable": {"name": "describeTable", "tableArn": ARN},
    "dynamodb.listTables": {"name": "listTables", "region": "eu-west-1", "limit": 5},
    "dynamodb.createTable": {"name": "createTable", "tableArn": ARN, "partitionKey": {"name": "pk", "type": "S"},
                             "sortKey": {"name": "sk", "type": "${t}"}, "billingMode": "provisioned",
                             "provisionedThroughput": {"readCapacityUnits": 5, "writeCapacityUnits": "${w}"},
                             "globalSecondaryIndexes": [{"name": "g", "partitionKey": {"name": "a", "type": "N"},
                                                         "projection": {"include": ["b"]}}],
                             "localSecondaryIndexes": [{"name": "l", "sortKey": {"name": "c", "type": "B"},
                                                        "projection": "keys-only"}],
                             "timeToLive": {"attribute": "exp"}, "tableClass": "standard",
                             "resourceTags": {"team": "a"}, "ifNotExists": True},
    "dynamodb.deleteTable": {"name": "deleteTable", "tableArn": ARN, "ifExists": True,
                             "guard": {"expectTableName": "Orders", "expectItemCountAtMost": 10}},
    "dynamodb.truncate": {"name": "truncate", "tableArn": ARN, "segments": 256, "scanLimit": 1000,
                          "concurrency": 2, "guard": "${g}"},
    "dynamodb.updateTimeToLive": {"name": "updateTimeToLive", "tableArn": ARN, "attribute": "exp",
                                  "ttlEnabled": True},
    "dynamodb.import": {"name": "import", "tableArn": ARN, "conflictMode": "skip-existing", "chunkSize": 25,
                        "source": {"type": "s3", "region": "eu-west-1",
                                   "objectArn": "arn:aws:s3:::bucket/data.jsonl", "format": "jsonl"}},
    "dynamodb.export": {"name": "export", "tableArn": ARN, "segments": 300,
                        "target": {"type": "s3", "bucket": "b", "key": "k", "region": "r", "format": "csv"}},
    "athena.query": {"name": "athenaQuery", "region": "eu-west-1", "sql": "SELECT 1", "outputLocation": "s3://b/",
                     "executionParameters": ["a"], "maxRows": -1, "pollIntervalMs": 0, "endpointUrl": "http://x"},
    "athena.listDatabases": {"name": "listDatabases", "region": "r", "catalog": "c"},
    "athena.listTables": {"name": "athenaListTables", "region": "r", "database": "d", "expression": "a*"},
    "athena.describeTable": {"name": "athenaDescribeTable", "region": "r", "database": "d", "tableName": "t"},
    "dsql.query": {"name": "dsqlQuery", "clusterArn": CLUSTER, "databaseRole": "admin", "sql": "select $1",
                   "parameters": [1, {"S": "x"}], "maxRows": 0},
    "dsql.transaction": {"name": "dsqlTransaction", "clusterArn": "${c}", "databaseRole": "admin",
                         "statements": [{"sql": "select 1", "parameters": []}, {"${k}": 1}, "${s}"]},
    "dsql.listSchemas": {"name": "listSchemas", "clusterArn": CLUSTER, "databaseRole": "r"},
    "dsql.listTables": {"name": "dsqlListTables", "clusterArn": CLUSTER, "databaseRole": "r", "schema": "public"},
    "dsql.describeTable": {"name": "dsqlDescribeTable", "clusterArn": CLUSTER, "databaseRole": "r",
                           "tableName": "t"},
    "dsql.waitForJob": {"name": "waitForJob", "clusterArn": CLUSTER, "databaseRole": "r", "jobId": "j",
                        "pollIntervalMs": 1},
}

# Values that sit on the edges the schema cares about.
POOL = [None, True, False, 0, -1, 1, 1.5, 4.0, I64_MAX, I64_MAX + 1, I64_MIN, I64_MIN - 1, 257, 1000001, "",
        "a", "${a}", "${a.b[0]}", "${cast(a, 'integer')}", "${cast(a,'date')}", "${ cast(a, 'string')}",
        "$${a}", "x${a}y", "$", "s3://b/k", "/tmp/x", "provisioned", "pay-per-request", "none", "all-old",
        "put", "update", "total", "S", ARN, CLUSTER, "arn:aws:dsql:r:1:cluster/", "arn:aws:s3:::b",
        "2024-02-29T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-02 03:04:05Z", "\u0085", "x\u2028",
        "\ufeffa", [], [1], ["a", "a"], {}, {"S": "a"}, {"S": 1}, {"NULL": False}, {"NULL": True},
        {"SS": []}, {"SS": ["a", "a"]}, {"N": "1e5"}, {"N": "1.2.3"}, {"B": "AA="}, {"B": "A"},
        {"S": "a", "N": "1"}, {"${t}": "v"}, {"x-a": 1}, {"${k}": 1}]

DOC_EDGES = [
    {"version": "1.0", "name": "collection"}, {"version": "1.12", "name": "Collection."},
    {"version": "1", "name": "n"}, {"version": "2.0", "name": "n"}, {"version": "1.0.1", "name": "n"},
    {"version": "1.0", "name": " lead"}, {"version": "1.0", "name": "trail "}, {"version": "1.0", "name": "a.b"},
    {"version": "1.0", "name": "a/b"}, {"version": "1.0", "name": "a:b"}, {"version": "1.0", "name": "x\u0085"},
    {"version": "1.0", "name": "\u3000x"}, {"version": "1.0", "name": "a\u0007"}, {"version": "1.0"},
    {"version": "1.0", "name": "n", "variables": {"ok_1": 1, "1bad": 2}},
    {"version": "1.0", "name": "n", "variables": {"v": None}},
    {"version": "1.0", "name": "n", "defaults": {"clusterArn": "nope"}},
    {"version": "1.0", "name": "n", "defaults": {"outputLocation": "/x"}},
    {"version": "1.0", "name": "n", "defaults": {"outputLocation": "${o}/x", "x-a": 1}},
    {"version": "1.0", "name": "n", "execution": {"onError": "retry"}},
    {"version": "1.0", "name": "n", "execution": {"timeoutMs": I64_MIN}},
    {"version": "1.0", "name": "n", "execution": {"timeoutMs": I64_MAX + 1}},
    {"version": "1.0", "name": "n", "x": {"a": [1, {"b": "c"}]}, "x-top": True, "bogus": 1},
    {"version": "1.0", "name": "n", "dynamodb": {"getItem": []}},
    {"version": "1.0", "name": "n", "athena": {"query": [{"name": "q", "sql": "s"}]}},
    {"version": "1.0", "name": "n", "defaults": {"region": "r"}, "athena": {"query": [{"name": "q", "sql": "s"}]}},
    {"version": "1.0", "name": "n", "dsql": {"listSchemas": [{"name": "l"}]}},
    {"version": "1.0", "name": "n", "defaults": {"clusterArn": CLUSTER, "databaseRole": "r"},
     "dsql": {"listSchemas": [{"name": "l"}]}},
]

MARKERS = [
    {"version": "1.0", "type": "corvabel-collection", "created": "2024-01-02T03:04:05Z"},
    {"version": "1.0", "type": "corvabel-collection", "created": "2024-01-02T03:04:05.123+01:30",
     "metadata": {"description": "d", "author": "a", "tags": {"t": "v"}, "x-m": 1}, "x": {"a": 1}, "x-b": [1]},
    {"version": "1.0", "type": "corvabel-collection", "created": "2024-01-02 03:04:05Z"},
    {"version": "1.0", "type": "corvabel-collection", "created": "2024-13-02T03:04:05Z"},
    {"version": "1.0", "type": "corvabel-collection", "created": "2023-02-29T00:00:00Z"},
    {"version": "1.0", "type": "collection", "created": "2024-01-02T03:04:05Z"},
    {"version": "", "type": "corvabel-collection", "created": "2024-01-02T03:04:05Z"},
    {"type": "corvabel-collection", "created": "2024-01-02T03:04:05Z"},
    {"version": "1.0", "type": "corvabel-collection", "created": "2024-01-02T03:04:05Z", "metadata": {"tags": {"a": 1}}},
    {"version": "1.0", "type": "corvabel-collection", "created": "2024-01-02T03:04:05Z", "bogus": 1},
]


def replace_everywhere(value, rng_index):
    """Every copy of `value` with one position (field or nested) replaced by a
    pool value, walking objects and arrays."""
    out = []

    def walk(node, path):
        if isinstance(node, dict):
            for k in node:
                walk(node[k], path + [k])
        elif isinstance(node, list):
            for i, e in enumerate(node):
                walk(e, path + [i])
        if path:
            out.append(path)

    walk(value, [])
    results = []
    for n, path in enumerate(out):
        for j in range(3):
            replacement = POOL[(n * 7 + j * 13 + rng_index) % len(POOL)]
            v = copy.deepcopy(value)
            target = v
            for step in path[:-1]:
                target = target[step]
            target[path[-1]] = copy.deepcopy(replacement)
            results.append(v)
    return results


def mutations(op):
    out = [op]
    for k in list(op):
        v = copy.deepcopy(op)
        del v[k]
        out.append(v)
    for extra in ["bogus", "x-ext", "${k}", "x-${k}"]:
        v = copy.deepcopy(op)
        v[extra] = 1
        out.append(v)
    for field in ["consistentRead", "enabled", "onError", "timeoutMs", "name"]:
        for bad in ["${a}", I64_MAX + 1, I64_MIN, ""]:
            v = copy.deepcopy(op)
            v[field] = bad
            out.append(v)
    out.extend(replace_everywhere(op, len(op)))
    return out


def specials():
    """Cases named by the format's rules, beside the random replacements."""
    upd = SEEDS["dynamodb.update"]
    return {
        "dynamodb.update": [dict(upd, updateExpression="SET a = :a"),
                            {k: v for k, v in upd.items() if k not in ("setExpression",)},
                            {k: v for k, v in upd.items() if k not in ("setExpression", "removeExpression")}],
        "dynamodb.batchWrite": [{"name": "b", "tableArn": ARN, "puts": []},
                                {"name": "b", "tableArn": ARN, "puts": [], "deletes": [KEY]},
                                {"name": "b", "tableArn": ARN, "deletes": "${d}"},
                                {"name": "b", "tableArn": ARN}],
        "dynamodb.createTable": [{"name": "c", "tableArn": ARN, "partitionKey": {"name": "p", "type": "S"},
                                  "billingMode": "provisioned"},
                                 {"name": "c", "tableArn": ARN, "partitionKey": {"name": "p", "type": "S"},
                                  "billingMode": "${m}"},
                                 {"name": "c", "tableArn": ARN, "partitionKey": {"${k}": "p"}},
                                 {"name": "c", "tableArn": ARN, "partitionKey": {"name": "p", "type": "X"}}],
        "dynamodb.transactWrite": [{"name": "t", "tableArn": ARN, "actions": [{"action": "put"}] * 101},
                                   {"name": "t", "tableArn": ARN, "actions": [{"action": "condition-check",
                                                                               "keyValues": KEY}]},
                                   {"name": "t", "tableArn": ARN, "actions": [{"action": "update",
                                                                               "keyValues": KEY}]},
                                   {"name": "t", "tableArn": ARN, "actions": "${a}"}],
        "dynamodb.import": [
            {"name": "i", "tableArn": ARN, "source": {"type": "s3", "region": "r", "objectArn": "arn:aws:s3:::b/k",
                                                      "bucket": "b"}},
            {"name": "i", "tableArn": ARN, "source": {"type": "s3", "region": "r", "bucket": "b"}},
            {"name": "i", "tableArn": ARN, "source": {"type": "s3", "region": "r", "bucket": "b", "key": "k"}},
            {"name": "i", "tableArn": ARN, "source": {"type": "inline", "items": [ITEM]}},
            {"name": "i", "tableArn": ARN, "source": {"type": "file", "path": "/x", "format": "xml"}},
            {"name": "i", "tableArn": ARN, "source": {"type": "dynamodb-table", "tableArn": ARN, "segments": 0}},
            {"name": "i", "tableArn": ARN, "source": {"type": "${t}", "segments": 1000000, "bucket": "b"}},
            {"name": "i", "tableArn": ARN, "source": {"type": "file", "${k}": "v"}},
        ],
        "dynamodb.export": [{"name": "e", "tableArn": ARN, "target": {"type": "file"}},
                            {"name": "e", "tableArn": ARN, "target": {"type": "s3", "bucket": "b"}},
                            {"name": "e", "tableArn": ARN, "target": {"type": "ftp"}}],
        "dynamodb.truncate": [{"name": "t", "tableArn": ARN, "segments": 257},
                              {"name": "t", "tableArn": ARN, "scanLimit": 0}],
        "dsql.transaction": [{"name": "t", "statements": []}, {"name": "t", "statements": [{"parameters": []}]},
                             {"name": "t", "statements": [{"parameters": [], "${k}": 1}]}],
        "dsql.query": [{"name": "q", "sql": "s", "maxRows": -1}, {"name": "q", "sql": "s", "endpointUrl": "e"}],
        "dsql.waitForJob": [{"name": "w", "jobId": "j", "pollIntervalMs": 0}],
        "athena.query": [{"name": "q", "sql": "s", "outputLocation": "/tmp"},
                         {"name": "q", "sql": "s", "outputLocation": "${o}"}],
    }


def has_text(value, chars):
    if isinstance(value, str):
        return any(c in value for c in chars)
    if isinstance(value, list):
        return any(has_text(e, chars) for e in value)
    if isinstance(value, dict):
        return any(has_text(k, chars) or has_text(v, chars) for k, v in value.items())
    return False


def has_big_int(value):
    if isinstance(value, bool):
        return False
    if isinstance(value, int):
        return abs(value) > 2 ** 53
    if isinstance(value, list):
        return any(has_big_int(e) for e in value)
    if isinstance(value, dict):
        return any(has_big_int(v) for v in value.values())
    return False


def document_of(kind, op, defaults=True):
    ns, name = kind.split(".", 1)
    doc = {"version": "1.1", "name": "doc"}
    if defaults:
        doc["defaults"] = {"region": "r", "clusterArn": CLUSTER, "databaseRole": "r"}
    doc[ns] = {name: [op]}
    return doc


def build_corpus():
    corpus = {}  # (definition, resolved) -> instances
    extra = specials()
    for kind, seed in SEEDS.items():
        ops = mutations(seed) + extra.get(kind, [])
        for resolved in (False, True):
            corpus.setdefault(("op:" + kind, resolved), []).extend(ops)
        docs = corpus.setdefault(("requestDocument", False), [])
        docs.extend(document_of(kind, op) for op in ops[:: max(1, len(ops) // 8)])
        docs.extend(document_of(kind, op, defaults=False) for op in ops[:3])
    everything = {"version": "1.1", "name": "all", "defaults": {"region": "r", "clusterArn": CLUSTER,
                                                                 "databaseRole": "r"}}
    for kind, seed in SEEDS.items():
        ns, name = kind.split(".", 1)
        everything.setdefault(ns, {}).setdefault(name, []).append(seed)
    corpus[("requestDocument", False)].append(everything)
    corpus[("requestDocument", False)].extend(DOC_EDGES)
    corpus[("requestDocument", False)].extend(replace_everywhere(everything, 5)[::80])
    corpus[("collectionMarker", False)] = MARKERS + replace_everywhere(MARKERS[1], 3)
    for name in ["s3ObjectArn", "importSourceSegments", "tableArn", "clusterArn", "attributeValue",
                 "typedAttributeValue", "decimalString", "base64String"]:
        for resolved in (False, True):
            corpus[(name, resolved)] = list(POOL) + [ITEM, KEY, "arn:aws:s3:::b/k/l", "arn:aws-cn:s3:::b/k",
                                                     {"NS": [1, "1"]}, {"NS": ["1", "1"]}, {"BS": ["AA==", "AA=="]}]
    return corpus


def main():
    probe, schema_file, ajv_runner, ajv_tools, scratch = sys.argv[1:6]
    with open(schema_file, encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    static_defs = schema["$defs"]
    resolved_defs = dict(static_defs, templateString=False, interpolatedString=False)

    corpus = build_corpus()
    keys = list(corpus)
    os.makedirs(scratch, exist_ok=True)
    probe_file = os.path.join(scratch, "probe-cases.json")
    ajv_file = os.path.join(scratch, "ajv-cases.json")
    roots = []
    for definition, resolved in keys:
        roots.append({"$schema": "https://json-schema.org/draft/2020-12/schema", "$ref": "#/$defs/" + definition,
                      "$defs": resolved_defs if resolved else static_defs})
    with open(probe_file, "w", encoding="utf-8") as f:
        json.dump({"validations": [{"definition": d, "resolved": r, "instances": corpus[(d, r)]} for d, r in keys]}, f)
    with open(ajv_file, "w", encoding="utf-8") as f:
        json.dump({"validations": [{"schema": roots[i], "instances": corpus[k]} for i, k in enumerate(keys)]}, f)
    ours = json.loads(subprocess.run([probe, probe_file], check=True, capture_output=True).stdout)["verdicts"]
    ajv = json.loads(subprocess.run([ajv_runner, ajv_tools, ajv_file], check=True, capture_output=True).stdout)[
        "verdicts"]

    failures = 0
    compared = 0
    for i, key in enumerate(keys):
        validator = Draft202012Validator(roots[i], format_checker=FormatChecker())
        for j, instance in enumerate(corpus[key]):
            mine = ours[i][j]
            python_ok = not has_text(instance, "\u0085\ufeff\u2028")
            ajv_ok = not has_big_int(instance)
            expected = []
            python_verdict = validator.is_valid(instance) if python_ok else None
            if python_ok:
                expected.append(("python", python_verdict))
            # ajv's date-time accepts what RFC 3339 does not (a space for
            # "T"): a marker it alone accepts is Python's to judge.
            ajv_lenient = key[0] == "collectionMarker" and ajv[i][j] and python_verdict is False
            if ajv_ok and not ajv_lenient:
                expected.append(("ajv", ajv[i][j]))
            for who, verdict in expected:
                compared += 1
                if verdict != mine:
                    failures += 1
                    if failures <= 20:
                        print(f"{key} {who}={verdict} ours={mine}: {json.dumps(instance)[:400]}")
    valid = sum(v for row in ours for v in row)
    total = sum(len(row) for row in ours)
    print(f"{compared} verdicts compared over {total} instances ({valid} valid), {failures} differ")
    # The corpus must hold both verdicts in quantity, or it proves little.
    if failures or valid < total // 10 or valid > total * 9 // 10:
        sys.exit(1)


if __name__ == "__main__":
    main()
