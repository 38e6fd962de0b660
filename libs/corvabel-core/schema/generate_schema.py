#!/usr/bin/env python3
"""Writes wexl.schema.json, the JSON Schema (draft 2020-12) of request
documents and collection markers that the library embeds at build time.

The JSON file is the artifact that is checked in and embedded; this script is
how it is kept consistent (run it and commit both). Key order matters: it is
the order the file is read and reported in."""

import json
import pathlib

# Expression grammar: four pieces, spelled the same way everywhere.
PATH = r"[A-Za-z_][A-Za-z0-9_]*(?:\.[^.\[\]}]+|\[[0-9]+\])*"
CAST = r"cast\(" + PATH + r",[ \t]*'(?:string|integer|number|boolean)'\)"
EXPR = r"\$\{(?:" + CAST + "|" + PATH + r")\}"
LIT = r"(?:[^$]|\$\$|\$(?![$\{]))"
END = r"(?![\s\S])"

TEMPLATE = "^" + EXPR + END
INTERPOLATED = "^" + LIT + "*" + EXPR + "(?:" + LIT + "|" + EXPR + ")*" + END
DYNAMIC_KEY = "^(?!x-)" + INTERPOLATED[1:]

I64_MIN = -9223372036854775808
I64_MAX = 9223372036854775807


def ref(name):
    return {"$ref": "#/$defs/" + name}


def tpl(schema):
    return {"anyOf": [schema, ref("templateString")]}


def interp(schema):
    return {"anyOf": [schema, ref("interpolatedString")]}


def string(min_length=None):
    s = {"type": "string"}
    if min_length is not None:
        s["minLength"] = min_length
    return s


def enum(*values):
    return {"type": "string", "enum": list(values)}


def integer(minimum=I64_MIN, maximum=I64_MAX):
    return {"type": "integer", "minimum": minimum, "maximum": maximum}


def boolean():
    return {"type": "boolean"}


def array(items, **extra):
    s = {"type": "array", "items": items}
    s.update(extra)
    return s


def map_of(values, **extra):
    s = {"type": "object"}
    s.update(extra)
    s["additionalProperties"] = values
    return s


def required(*names):
    return {"required": list(names)}


def when(field, value, then):
    return {"if": {"required": [field], "properties": {field: {"const": value}}}, "then": then}


def any_required(*names):
    return {"anyOf": [required(n) for n in names]}


EXTENSIONS = {"^x-": ref("wexlValue")}


def record(properties, constraints):
    s = {
        "type": "object",
        "properties": properties,
        "additionalProperties": False,
        "patternProperties": {"^x-": ref("wexlValue"), DYNAMIC_KEY: ref("wexlValue")},
    }
    if constraints:
        s["allOf"] = [{
            "if": {"not": {"not": {"propertyNames": {"not": {"pattern": DYNAMIC_KEY}}}}},
            "then": {"allOf": constraints},
        }]
    return s


def fixed_object(properties):
    return {"type": "object", "properties": properties, "additionalProperties": False,
            "patternProperties": dict(EXTENSIONS)}


UPDATE_PARTS = ["setExpression", "removeExpression", "addExpression", "deleteExpression"]
TAGS = ["S", "N", "B", "BOOL", "NULL", "L", "M", "SS", "NS", "BS"]


def shared_definitions():
    d = {}
    d["templateString"] = {
        "type": "string", "pattern": TEMPLATE,
        "description": "Exactly one whole-value path or cast expression; its resolved type and constraints are "
                       "validated once the referenced values are available."}
    d["interpolatedString"] = {
        "type": "string", "pattern": INTERPOLATED,
        "description": "A string holding at least one unescaped expression. \"$$\" escapes do not make a "
                       "constrained string dynamic; enumerations, decimals, base64 and addresses are validated "
                       "after resolution."}
    d["wexlValue"] = {
        "anyOf": [string(), {"type": "number"}, boolean(), array(ref("wexlValue")), map_of(ref("wexlValue"))],
        "description": "An authored value after TOML dates and times became strings. Variables and extension data "
                       "are not read as typed attribute maps."}
    d["decimalString"] = interp({
        "type": "string", "pattern": r"^[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?" + END})
    d["base64String"] = interp({
        "type": "string", "pattern": r"^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?" + END})
    payloads = {
        "S": string(),
        "N": ref("decimalString"),
        "B": ref("base64String"),
        "BOOL": tpl(boolean()),
        "NULL": tpl({"const": True}),
        "L": tpl(array(ref("attributeValue"))),
        "M": tpl(map_of(ref("attributeValue"))),
        "SS": tpl(array(string(), minItems=1, uniqueItems=True)),
        "NS": tpl(array({"anyOf": [{"type": "number"}, ref("decimalString")]}, minItems=1, uniqueItems=True)),
        "BS": tpl(array(ref("base64String"), minItems=1, uniqueItems=True)),
    }
    d["typedAttributeValue"] = {
        "oneOf": [{"type": "object", "properties": {tag: payloads[tag]}, "required": [tag],
                   "additionalProperties": False} for tag in TAGS],
        "description": "A single-key map with a reserved tag. Payload constraints apply to literals; expressions "
                       "defer them."}
    d["attributeValue"] = {
        "anyOf": [
            string(), {"type": "number"}, boolean(), array(ref("attributeValue")), ref("typedAttributeValue"),
            {"type": "object", "additionalProperties": ref("attributeValue"),
             "not": {"maxProperties": 1, "minProperties": 1, "propertyNames": {"enum": list(TAGS)}}},
            {"type": "object", "minProperties": 1, "maxProperties": 1, "propertyNames": {"pattern": INTERPOLATED},
             "additionalProperties": ref("wexlValue")},
        ],
        "description": "An implicit or typed DynamoDB input. A faulty reserved-tag map cannot fall back to an "
                       "ordinary map; reused native values are validated after resolution."}
    d["attributeMap"] = tpl(map_of(ref("attributeValue")))
    d["expressionAttributeNames"] = tpl(map_of(string(), propertyNames={"pattern": "^#"}))
    d["expressionAttributeValues"] = tpl(map_of(ref("attributeValue"), propertyNames={"pattern": "^:"}))
    d["dependsOn"] = {"anyOf": [string(), array(string())]}
    d["returnConsumedCapacity"] = interp(enum("none", "total", "indexes"))
    d["keyDefinition"] = tpl(record({"name": string(), "type": interp(enum("S", "N", "B"))},
                                    [required("name", "type")]))
    d["projection"] = {"anyOf": [
        interp(enum("all", "keys-only")),
        tpl(record({"include": tpl(array(string()))}, [required("include")])),
    ]}
    d["provisionedThroughput"] = tpl(record({"readCapacityUnits": tpl(integer()),
                                             "writeCapacityUnits": tpl(integer())},
                                            [required("readCapacityUnits", "writeCapacityUnits")]))
    d["guard"] = tpl(record({"expectTableName": string(), "expectItemCountAtMost": tpl(integer())}, []))
    d["tableArn"] = interp({"type": "string",
                            "pattern": r"^arn:aws[a-z-]*:dynamodb:[^:\s]+:[^:\s]+:table/[^/:\s]+" + END})
    d["s3ObjectArn"] = interp({"type": "string", "pattern": r"^arn:aws[a-z-]*:s3:::[^/]+/.+" + END})
    d["importSourceSegments"] = tpl(integer(1, 1000000))
    d["transactWriteAction"] = tpl(record({
        "action": interp(enum("put", "update", "delete", "condition-check")),
        "tableArn": ref("tableArn"),
        "item": ref("attributeMap"),
        "keyValues": ref("attributeMap"),
        "updateExpression": string(),
        "setExpression": string(),
        "removeExpression": string(),
        "addExpression": string(),
        "deleteExpression": string(),
        "conditionExpression": string(),
        "expressionAttributeNames": ref("expressionAttributeNames"),
        "expressionAttributeValues": ref("expressionAttributeValues"),
        "returnValuesOnConditionCheckFailure": interp(enum("none", "all-old")),
    }, [
        required("action"),
        {"not": {"required": ["updateExpression"], "anyOf": [required(n) for n in UPDATE_PARTS]}},
        when("action", "put", required("item")),
        when("action", "update", required("keyValues")),
        when("action", "delete", required("keyValues")),
        when("action", "condition-check", required("keyValues")),
        when("action", "condition-check", required("conditionExpression")),
        when("action", "update", any_required("updateExpression", *UPDATE_PARTS)),
    ]))
    d["transactGetItem"] = tpl(record({
        "tableArn": ref("tableArn"), "keyValues": ref("attributeMap"), "projectionExpression": string(),
        "expressionAttributeNames": ref("expressionAttributeNames"),
    }, [required("keyValues")]))
    d["globalSecondaryIndex"] = tpl(record({
        "name": string(), "partitionKey": ref("keyDefinition"), "sortKey": ref("keyDefinition"),
        "projection": ref("projection"), "provisionedThroughput": ref("provisionedThroughput"),
    }, [required("name", "partitionKey", "projection")]))
    d["localSecondaryIndex"] = tpl(record({
        "name": string(), "sortKey": ref("keyDefinition"), "projection": ref("projection"),
    }, [required("name", "sortKey", "projection")]))

    import_format = interp(enum("json", "jsonl", "csv"))
    import_fields = {
        "items": tpl(array(ref("attributeMap"))),
        "path": string(),
        "format": import_format,
        "objectArn": ref("s3ObjectArn"),
        "bucket": string(),
        "key": string(),
        "endpointUrl": string(),
        "region": string(),
        "profileName": string(1),
        "tableArn": ref("tableArn"),
        "filterExpression": string(),
        "expressionAttributeNames": ref("expressionAttributeNames"),
        "expressionAttributeValues": ref("expressionAttributeValues"),
        "segments": ref("importSourceSegments"),
    }

    def pick(kind, *names):
        props = {"type": {"const": kind} if kind is not None else ref("interpolatedString")}
        for n in names:
            props[n] = import_fields[n]
        return props

    d["importSource"] = {"anyOf": [
        record(pick("inline", "items"), [required("type", "items")]),
        record(pick("file", "path", "format"), [required("type", "path")]),
        record(pick("s3", "objectArn", "bucket", "key", "endpointUrl", "region", "profileName", "format"), [
            required("type", "region"),
            {"oneOf": [required("objectArn"), required("bucket", "key")]},
            {"not": {"required": ["objectArn"], "anyOf": [required("bucket"), required("key")]}},
        ]),
        record(pick("dynamodb-table", "tableArn", "region", "profileName", "endpointUrl", "filterExpression",
                    "expressionAttributeNames", "expressionAttributeValues", "segments"),
               [required("type", "tableArn")]),
        record(pick(None, "items", "path", "format", "objectArn", "bucket", "key", "endpointUrl", "region",
                    "profileName", "tableArn", "filterExpression", "expressionAttributeNames",
                    "expressionAttributeValues", "segments"), [required("type")]),
        ref("templateString"),
    ]}

    export_fields = {
        "path": string(),
        "format": interp(enum("jsonl-gzip", "jsonl", "json", "csv", "dynamodb-jsonl")),
        "bucket": string(),
        "key": string(),
        "region": string(),
        "profileName": string(1),
    }

    def pick_export(kind, *names):
        props = {"type": {"const": kind} if kind is not None else ref("interpolatedString")}
        for n in names:
            props[n] = export_fields[n]
        return props

    d["exportTarget"] = {"anyOf": [
        record(pick_export("file", "path", "format"), [required("type")]),
        record(pick_export("s3", "bucket", "key", "region", "profileName", "format"),
               [required("type", "bucket", "key", "region")]),
        record(pick_export(None, "path", "format", "bucket", "key", "region", "profileName"), [required("type")]),
        ref("templateString"),
    ]}
    d["clusterArn"] = interp({"type": "string",
                              "pattern": r"^arn:aws[a-z-]*:dsql:[^:\s]+:[^:\s]+:cluster/[^/:\s]+" + END})
    d["dsqlStatement"] = tpl(record({"sql": string(), "parameters": tpl(array(ref("attributeValue")))},
                                    [required("sql")]))
    assert len(d) == 27
    return d


# Types of operation fields; a kind-specific type is given in the kind itself.
FIELD_TYPES = {
    "tableArn": ref("tableArn"),
    "keyValues": ref("attributeMap"),
    "item": ref("attributeMap"),
    "expressionAttributeNames": ref("expressionAttributeNames"),
    "expressionAttributeValues": ref("expressionAttributeValues"),
    "consistentRead": boolean(),
    "returnConsumedCapacity": ref("returnConsumedCapacity"),
    "scanIndexForward": tpl(boolean()),
    "exclusiveStartKey": {"anyOf": [string(), ref("attributeMap")]},
    "keys": tpl(array(ref("attributeMap"), minItems=1)),
    "puts": tpl(array(ref("attributeMap"))),
    "deletes": tpl(array(ref("attributeMap"))),
    "actions": tpl(array(ref("transactWriteAction"), minItems=1, maxItems=100)),
    "gets": tpl(array(ref("transactGetItem"), minItems=1, maxItems=100)),
    "parameters": tpl(array(ref("attributeValue"))),
    "partitionKey": ref("keyDefinition"),
    "sortKey": ref("keyDefinition"),
    "billingMode": interp(enum("pay-per-request", "provisioned")),
    "provisionedThroughput": ref("provisionedThroughput"),
    "globalSecondaryIndexes": tpl(array(ref("globalSecondaryIndex"))),
    "localSecondaryIndexes": tpl(array(ref("localSecondaryIndex"))),
    "timeToLive": tpl(record({"attribute": string()}, [required("attribute")])),
    "tableClass": interp(enum("standard", "standard-infrequent-access")),
    "resourceTags": tpl(map_of(string())),
    "guard": ref("guard"),
    "source": ref("importSource"),
    "conflictMode": interp(enum("overwrite", "skip-existing")),
    "chunkSize": tpl(integer(1, 25)),
    "target": ref("exportTarget"),
    "outputLocation": interp({"type": "string", "pattern": "^s3://"}),
    "executionParameters": tpl(array(string())),
    "statements": tpl(array(ref("dsqlStatement"), minItems=1)),
}
for n in ["keyConditionExpression", "filterExpression", "projectionExpression", "conditionExpression",
          "updateExpression", "setExpression", "removeExpression", "addExpression", "deleteExpression",
          "indexName", "statement", "nextToken", "clientRequestToken", "attribute",
          "sql", "catalog", "workgroup", "database", "expression", "tableName", "schema", "jobId"]:
    FIELD_TYPES[n] = string()
for n in ["limit", "maxPages", "maxItems", "segment", "totalSegments", "concurrency"]:
    FIELD_TYPES[n] = tpl(integer())
for n in ["deletionProtection", "ifNotExists", "waitForActive", "ifExists", "waitForDeletion", "ttlEnabled",
          "continueOnItemError", "snapshot", "waitForCompletion", "retryOnConflict"]:
    FIELD_TYPES[n] = tpl(boolean())

RETURN_VALUES_SHORT = interp(enum("none", "all-old"))
RETURN_VALUES_UPDATE = interp(enum("none", "all-old", "updated-old", "all-new", "updated-new"))

# (kind, own fields in order, required besides name, kind-specific types, further allOf entries)
KINDS = [
    ("dynamodb.get", ["tableArn", "keyValues", "projectionExpression", "expressionAttributeNames",
                      "consistentRead", "returnConsumedCapacity"], ["tableArn", "keyValues"], {}, []),
    ("dynamodb.query", ["tableArn", "keyConditionExpression", "scanIndexForward", "filterExpression",
                        "projectionExpression", "expressionAttributeNames", "expressionAttributeValues",
                        "indexName", "limit", "consistentRead", "exclusiveStartKey", "maxPages", "maxItems",
                        "returnConsumedCapacity"], ["tableArn", "keyConditionExpression"], {}, []),
    ("dynamodb.scan", ["tableArn", "filterExpression", "projectionExpression", "expressionAttributeNames",
                       "expressionAttributeValues", "indexName", "limit", "consistentRead", "exclusiveStartKey",
                       "maxPages", "maxItems", "returnConsumedCapacity", "segment", "totalSegments"],
     ["tableArn"], {}, []),
    ("dynamodb.put", ["tableArn", "item", "conditionExpression", "expressionAttributeNames",
                      "expressionAttributeValues", "returnValues", "returnConsumedCapacity"],
     ["tableArn", "item"], {"returnValues": RETURN_VALUES_SHORT}, []),
    ("dynamodb.update", ["tableArn", "keyValues", "updateExpression"] + UPDATE_PARTS +
     ["conditionExpression", "expressionAttributeNames", "expressionAttributeValues", "returnValues",
      "returnConsumedCapacity"], ["tableArn", "keyValues"], {"returnValues": RETURN_VALUES_UPDATE}, [
        {"not": {"required": ["updateExpression"], "anyOf": [required(n) for n in UPDATE_PARTS]}},
        any_required("updateExpression", *UPDATE_PARTS),
    ]),
    ("dynamodb.delete", ["tableArn", "keyValues", "conditionExpression", "expressionAttributeNames",
                         "expressionAttributeValues", "returnValues", "returnConsumedCapacity"],
     ["tableArn", "keyValues"], {"returnValues": RETURN_VALUES_SHORT}, []),
    ("dynamodb.batchGet", ["tableArn", "keys", "projectionExpression", "expressionAttributeNames",
                           "consistentRead", "returnConsumedCapacity"], ["tableArn", "keys"], {}, []),
    ("dynamodb.batchWrite", ["tableArn", "puts", "deletes", "returnConsumedCapacity"], ["tableArn"], {}, [
        {"anyOf": [
            {"required": ["puts"], "properties": {"puts": tpl(array(ref("attributeMap"), minItems=1))}},
            {"required": ["deletes"], "properties": {"deletes": tpl(array(ref("attributeMap"), minItems=1))}},
        ]},
    ]),
    ("dynamodb.transactWrite", ["tableArn", "actions", "clientRequestToken", "returnConsumedCapacity"],
     ["tableArn", "actions"], {}, []),
    ("dynamodb.transactGet", ["tableArn", "gets", "returnConsumedCapacity"], ["tableArn", "gets"], {}, []),
    ("dynamodb.executeStatement", ["tableArn", "statement", "parameters", "consistentRead", "limit", "nextToken",
                                   "maxPages"], ["statement"], {}, []),
    ("dynamodb.describeTable", ["tableArn"], ["tableArn"], {}, []),
    ("dynamodb.listTables", ["limit", "maxPages"], [], {}, []),
    ("dynamodb.createTable", ["tableArn", "partitionKey", "sortKey", "billingMode", "provisionedThroughput",
                              "globalSecondaryIndexes", "localSecondaryIndexes", "timeToLive", "tableClass",
                              "deletionProtection", "resourceTags", "ifNotExists", "waitForActive"],
     ["tableArn", "partitionKey"], {}, [
        {"if": {"required": ["billingMode"], "properties": {"billingMode": {"const": "provisioned"}}},
         "then": {"required": ["provisionedThroughput"]}},
    ]),
    ("dynamodb.deleteTable", ["tableArn", "ifExists", "waitForDeletion", "guard"], ["tableArn"], {}, []),
    ("dynamodb.truncate", ["tableArn", "segments", "scanLimit", "concurrency", "filterExpression",
                           "expressionAttributeNames", "expressionAttributeValues", "guard"], ["tableArn"],
     {"segments": tpl(integer(1, 256)), "scanLimit": tpl(integer(1, 1000))}, []),
    ("dynamodb.updateTimeToLive", ["tableArn", "attribute", "ttlEnabled"], ["tableArn", "attribute", "ttlEnabled"],
     {}, []),
    ("dynamodb.import", ["tableArn", "source", "conflictMode", "chunkSize", "concurrency", "continueOnItemError"],
     ["tableArn", "source"], {}, []),
    ("dynamodb.export", ["tableArn", "target", "segments", "scanLimit", "filterExpression", "projectionExpression",
                         "expressionAttributeNames", "expressionAttributeValues", "snapshot"],
     ["tableArn", "target"], {"segments": tpl(integer()), "scanLimit": tpl(integer())}, []),
    ("athena.query", ["sql", "catalog", "workgroup", "database", "outputLocation", "executionParameters",
                      "clientRequestToken", "maxRows", "waitForCompletion", "pollIntervalMs"], ["sql"],
     {"maxRows": tpl(integer()), "pollIntervalMs": tpl(integer())}, []),
    ("athena.listDatabases", ["catalog", "workgroup"], [], {}, []),
    ("athena.listTables", ["catalog", "workgroup", "database", "expression"], ["database"], {}, []),
    ("athena.describeTable", ["catalog", "workgroup", "database", "tableName"], ["database", "tableName"], {}, []),
    ("dsql.query", ["sql", "parameters", "retryOnConflict", "maxRows"], ["sql"],
     {"maxRows": tpl(integer(0, I64_MAX))}, []),
    ("dsql.transaction", ["statements", "retryOnConflict", "maxRows"], ["statements"],
     {"maxRows": tpl(integer(0, I64_MAX))}, []),
    ("dsql.listSchemas", [], [], {}, []),
    ("dsql.listTables", ["schema", "expression"], ["schema"], {}, []),
    ("dsql.describeTable", ["schema", "tableName"], ["tableName"], {}, []),
    ("dsql.waitForJob", ["jobId", "pollIntervalMs"], ["jobId"], {"pollIntervalMs": tpl(integer(1, I64_MAX))}, []),
]


def operation_definition(kind, own, req, special, further):
    props = {
        "name": string(1),
        "description": string(),
        "dependsOn": ref("dependsOn"),
        "enabled": boolean(),
        "onError": enum("stop", "continue", "ignore"),
        "timeoutMs": integer(),
        "tags": tpl(array(string())),
        "profileName": string(1),
        "region": string(),
    }
    if kind.startswith("dsql."):
        props["clusterArn"] = ref("clusterArn")
        props["databaseRole"] = string(1)
    else:
        props["endpointUrl"] = string()
    for f in own:
        props[f] = special.get(f, FIELD_TYPES.get(f))
        assert props[f] is not None, f
    return {
        "title": kind,
        "type": "object",
        "properties": props,
        "additionalProperties": False,
        "patternProperties": dict(EXTENSIONS),
        "allOf": [required("name", *req)] + further,
    }


NAMESPACES = {"dynamodb": [], "athena": [], "dsql": []}
for k in KINDS:
    ns, name = k[0].split(".", 1)
    NAMESPACES[ns].append(name)

WHITE = r"\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"


def unless_default(field, kinds_by_namespace):
    then = {"properties": {}}
    for ns, names in kinds_by_namespace.items():
        then["properties"][ns] = {"properties": {n: {"items": required(field)} for n in names}}
    return {"if": {"not": {"required": ["defaults"], "properties": {"defaults": required(field)}}}, "then": then}


def request_document():
    return {
        "type": "object",
        "properties": {
            "version": {"type": "string", "pattern": r"^1\.[0-9]+" + END},
            "name": {"type": "string", "minLength": 1, "allOf": [
                {"not": {"pattern": r'[/\\:*?"<>|\u0000-\u001f\u007f-\u009f]'}},
                {"not": {"pattern": "^[" + WHITE + "]|[" + WHITE + ".]" + END}},
                {"not": {"pattern": "^[cC][oO][lL][lL][eE][cC][tT][iI][oO][nN]" + END}},
            ]},
            "description": string(),
            "variables": {"type": "object", "propertyNames": {"pattern": "^[A-Za-z_][A-Za-z0-9_]*" + END},
                          "additionalProperties": ref("wexlValue")},
            "defaults": fixed_object({
                "profileName": string(1),
                "region": string(),
                "endpointUrl": string(),
                "workgroup": string(),
                "outputLocation": interp({"type": "string", "pattern": "^s3://"}),
                "clusterArn": ref("clusterArn"),
                "databaseRole": string(1),
            }),
            "execution": fixed_object({
                "onError": enum("stop", "continue", "ignore"),
                "allowDestructive": boolean(),
                "timeoutMs": integer(),
            }),
            "x": map_of(ref("wexlValue")),
            **{ns: {"type": "object",
                    "properties": {n: array(ref("op:" + ns + "." + n)) for n in names},
                    "additionalProperties": False}
               for ns, names in NAMESPACES.items()},
        },
        "additionalProperties": False,
        "patternProperties": dict(EXTENSIONS),
        "allOf": [
            required("version", "name"),
            unless_default("region", {"dynamodb": ["executeStatement", "listTables"],
                                      "athena": ["query", "listDatabases", "listTables", "describeTable"]}),
            unless_default("clusterArn", {"dsql": NAMESPACES["dsql"]}),
            unless_default("databaseRole", {"dsql": NAMESPACES["dsql"]}),
        ],
        "title": "WEXL request",
    }


def collection_marker():
    return {
        "type": "object",
        "properties": {
            "version": string(1),
            "type": {"const": "corvabel-collection"},
            "created": {"type": "string", "format": "date-time"},
            "metadata": fixed_object({"description": string(), "author": string(), "tags": map_of(string())}),
            "x": map_of(ref("wexlValue")),
        },
        "additionalProperties": False,
        "patternProperties": dict(EXTENSIONS),
        "allOf": [required("version", "type", "created")],
        "title": "WEXL collection marker",
    }


def schema():
    defs = shared_definitions()
    for k in KINDS:
        defs["op:" + k[0]] = operation_definition(*k)
    defs["requestDocument"] = request_document()
    defs["collectionMarker"] = collection_marker()
    assert len(defs) == 58
    return {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "$id": "https://corvabel.dev/schemas/wexl/1.1/wexl.schema.json",
        "title": "WEXL document",
        "description": "The machine-readable structural contract for WEXL requests and collection markers. It "
                       "validates the parsed TOML tree with date and time values turned into strings. Expressions "
                       "are allowed wherever the format allows them; resolved constraints, source order and "
                       "execution semantics need the format's own validation. Enable JSON Schema format assertions "
                       "to check marker timestamps.",
        "oneOf": [ref("requestDocument"), ref("collectionMarker")],
        "$defs": defs,
    }


def main():
    out = pathlib.Path(__file__).with_name("wexl.schema.json")
    out.write_text(json.dumps(schema(), indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
