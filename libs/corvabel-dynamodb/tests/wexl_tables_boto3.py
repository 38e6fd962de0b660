"""Request-document table operations through wexl-op against boto3 on moto.

Usage: wexl_tables_boto3.py WEXL_OP (the moto endpoint is read from
$CORVABEL_MOTO_STATE_DIR/endpoint). A table created by the driver must look to
boto3 exactly as asked (keys, indexes, tags, time to live, deletion
protection); the driver's description must equal boto3's; its listing must
give boto3's names; a guarded, a missing and a plain deletion must leave the
tables as boto3 then finds them.
"""

import datetime
import json
import os
import subprocess
import sys
import uuid

import boto3

ACCOUNT = "123456789012"
failures = 0


def check(name, got, want):
    global failures
    if got != want:
        failures += 1
        print(f"{name}: differs\n  ours  {got}\n  boto3 {want}", file=sys.stderr)


def plain(tagged):
    """The driver's tagged value as plain Python data."""
    kind, content = tagged["type"], tagged.get("value")
    if kind == "integer":
        return int(content)
    if kind == "null":
        return None
    if kind == "list":
        return [plain(v) for v in content]
    if kind in ("map", "nativeMap"):
        return {k: plain(v) for k, v in content.items()}
    return content


class Driver:
    def __init__(self, path, endpoint):
        self.path, self.endpoint = path, endpoint

    def run(self, kind, fields, *options):
        request = json.dumps({"kind": kind, "name": "step", "fields": fields})
        out = subprocess.run([self.path, "--endpoint", self.endpoint, *options, request],
                             capture_output=True, text=True, timeout=120)
        if out.returncode not in (0, 1) or not out.stdout.strip():
            raise RuntimeError(f"wexl-op failed ({out.returncode}): {out.stderr}")
        return json.loads(out.stdout)

    def result(self, kind, fields, *options):
        answer = self.run(kind, fields, *options)
        if not answer["ok"]:
            raise RuntimeError(f"{kind} failed: {answer['error']}")
        return plain(answer["result"])

    def failure(self, kind, fields, *options):
        answer = self.run(kind, fields, *options)
        if answer["ok"]:
            return ("succeeded", plain(answer["result"]))
        return (answer["error"]["code"], answer["error"]["message"])


def arn_of(table, region="us-east-1"):
    return f"arn:aws:dynamodb:{region}:{ACCOUNT}:table/{table}"


def rfc3339(moment):
    utc = moment.astimezone(datetime.timezone.utc)
    text = utc.strftime("%Y-%m-%dT%H:%M:%S")
    if utc.microsecond:
        text += "." + f"{utc.microsecond:06d}".rstrip("0")
    return text + "Z"


def keys(schema):
    return [{"name": k["AttributeName"], "keyType": k["KeyType"]} for k in schema or []]


def projection(p):
    if p is None:
        return None
    return {"type": p.get("ProjectionType"), "include": p.get("NonKeyAttributes", [])}


def document(table, ttl):
    """Boto3's DescribeTable and DescribeTimeToLive answers as the description document."""
    summary = table.get("BillingModeSummary") or {}
    doc = {
        "name": table.get("TableName"),
        "arn": table.get("TableArn"),
        "status": table.get("TableStatus"),
        "itemCount": table.get("ItemCount"),
        "sizeBytes": table.get("TableSizeBytes"),
        "billingMode": "pay-per-request" if summary.get("BillingMode") == "PAY_PER_REQUEST" else "provisioned",
        "keySchema": keys(table.get("KeySchema")),
        "attributeDefinitions": [{"name": a["AttributeName"], "type": a["AttributeType"]}
                                 for a in table.get("AttributeDefinitions", [])],
        "globalSecondaryIndexes": [],
        "localSecondaryIndexes": [],
        "creationDateTime": rfc3339(table["CreationDateTime"]) if "CreationDateTime" in table else None,
    }
    for index in table.get("GlobalSecondaryIndexes", []):
        throughput = index.get("ProvisionedThroughput")
        doc["globalSecondaryIndexes"].append({
            "name": index.get("IndexName"), "arn": index.get("IndexArn"), "status": index.get("IndexStatus"),
            "keySchema": keys(index.get("KeySchema")), "projection": projection(index.get("Projection")),
            "itemCount": index.get("ItemCount"), "sizeBytes": index.get("IndexSizeBytes"),
            "provisionedThroughput": None if throughput is None else {
                "readCapacityUnits": throughput.get("ReadCapacityUnits"),
                "writeCapacityUnits": throughput.get("WriteCapacityUnits")}})
    for index in table.get("LocalSecondaryIndexes", []):
        doc["localSecondaryIndexes"].append({
            "name": index.get("IndexName"), "arn": index.get("IndexArn"),
            "keySchema": keys(index.get("KeySchema")), "projection": projection(index.get("Projection")),
            "itemCount": index.get("ItemCount"), "sizeBytes": index.get("IndexSizeBytes")})
    if "LatestStreamArn" in table:
        doc["streamArn"] = table["LatestStreamArn"]
    description = ttl.get("TimeToLiveDescription")
    doc["timeToLive"] = None if description is None else {
        "attribute": description.get("AttributeName"), "status": description.get("TimeToLiveStatus")}
    return doc


def create_and_describe(ddb, driver):
    table = "wexl-create-" + uuid.uuid4().hex[:8]
    arn = arn_of(table)
    fields = {
        "tableArn": arn,
        "partitionKey": {"name": "pk", "type": "S"},
        "sortKey": {"name": "Created", "type": "N"},
        "globalSecondaryIndexes": [{"name": "by-owner", "partitionKey": {"name": "owner", "type": "S"},
                                    "sortKey": {"name": "Created", "type": "N"},
                                    "projection": {"include": ["title", "size"]}}],
        "localSecondaryIndexes": [{"name": "by-kind", "sortKey": {"name": "kind", "type": "S"},
                                   "projection": "keys-only"}],
        "resourceTags": {"team": "data", "cost-centre": "42"},
        "timeToLive": {"attribute": "expires"},
        "deletionProtection": True,
    }
    created = driver.result("dynamodb.createTable", fields)
    check("created", {k: created[k] for k in ("tableArn", "tableName", "created", "status")},
          {"tableArn": arn, "tableName": table, "created": True, "status": "ACTIVE"})

    seen = ddb.describe_table(TableName=table)["Table"]
    check("attribute definitions in name order", seen["AttributeDefinitions"],
          [{"AttributeName": "Created", "AttributeType": "N"}, {"AttributeName": "kind", "AttributeType": "S"},
           {"AttributeName": "owner", "AttributeType": "S"}, {"AttributeName": "pk", "AttributeType": "S"}])
    check("key schema", seen["KeySchema"],
          [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "Created", "KeyType": "RANGE"}])
    gsi = seen.get("GlobalSecondaryIndexes", [{}])[0]
    check("global index", (gsi.get("IndexName"), gsi.get("KeySchema"), gsi.get("Projection")),
          ("by-owner", [{"AttributeName": "owner", "KeyType": "HASH"}, {"AttributeName": "Created", "KeyType": "RANGE"}],
           {"ProjectionType": "INCLUDE", "NonKeyAttributes": ["title", "size"]}))
    lsi = seen.get("LocalSecondaryIndexes", [{}])[0]
    check("local index", (lsi.get("IndexName"), lsi.get("KeySchema"), lsi.get("Projection")),
          ("by-kind", [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "kind", "KeyType": "RANGE"}],
           {"ProjectionType": "KEYS_ONLY"}))
    check("billing", seen.get("BillingModeSummary", {}).get("BillingMode"), "PAY_PER_REQUEST")
    check("deletion protection", seen.get("DeletionProtectionEnabled"), True)
    tags = ddb.list_tags_of_resource(ResourceArn=arn)["Tags"]
    check("tags", sorted((t["Key"], t["Value"]) for t in tags), [("cost-centre", "42"), ("team", "data")])
    ttl = ddb.describe_time_to_live(TableName=table)
    check("time to live", ttl["TimeToLiveDescription"], {"AttributeName": "expires", "TimeToLiveStatus": "ENABLED"})

    again = driver.failure("dynamodb.createTable", fields)
    check("create again", again[0], "ResourceInUseException")
    accepted = driver.result("dynamodb.createTable", dict(fields, ifNotExists=True))
    check("ifNotExists", (accepted["created"], accepted["status"], accepted["tableName"]), (False, "ACTIVE", table))

    ddb.put_item(TableName=table, Item={"pk": {"S": "a"}, "Created": {"N": "1"}, "owner": {"S": "o"}})
    described = driver.result("dynamodb.describeTable", {"tableArn": arn})
    want = document(ddb.describe_table(TableName=table)["Table"], ddb.describe_time_to_live(TableName=table))
    check("describeTable", described["table"], want)
    check("describeTable timeToLive", described["table"].get("timeToLive"),
          {"attribute": "expires", "status": "ENABLED"})

    protected = driver.failure("dynamodb.deleteTable", {"tableArn": arn})
    check("deletion protection holds", protected[0] != "succeeded", True)
    ddb.update_table(TableName=table, DeletionProtectionEnabled=False)
    ddb.delete_table(TableName=table)


def listing(driver, endpoint):
    # A region of its own, so the other tests' tables stay out of the count.
    region = "eu-west-3"
    ddb = boto3.client("dynamodb", endpoint_url=endpoint, region_name=region,
                       aws_access_key_id="hollowbrookqz", aws_secret_access_key="hollowbrookqz")
    for name in ddb.list_tables().get("TableNames", []):
        ddb.delete_table(TableName=name)
    for i in range(7):
        ddb.create_table(TableName=f"list-{i}-{uuid.uuid4().hex[:4]}", BillingMode="PAY_PER_REQUEST",
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}])
    names = [n for page in ddb.get_paginator("list_tables").paginate() for n in page["TableNames"]]
    listed = driver.result("dynamodb.listTables", {"limit": 2}, "--region", region)
    check("listTables", (listed["count"], listed["tableNames"]), (7, names))
    one_page = driver.result("dynamodb.listTables", {"limit": 2, "maxPages": 1}, "--region", region)
    check("listTables one page", one_page["tableNames"], names[:2])
    check("listTables limit 101", driver.failure("dynamodb.listTables", {"limit": 101}, "--region", region),
          ("WEXL_SCHEMA", "listTables requires limit 1\u2013100 and maxPages >= 0."))


def deletion(ddb, driver):
    table = "wexl-delete-" + uuid.uuid4().hex[:8]
    arn = arn_of(table)
    ddb.create_table(TableName=table, BillingMode="PAY_PER_REQUEST",
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                     KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}])
    ddb.put_item(TableName=table, Item={"pk": {"S": "only"}})
    guarded = driver.failure("dynamodb.deleteTable", {"tableArn": arn, "guard": {"expectItemCountAtMost": 0}})
    check("guard", guarded, ("WEXL_GUARD_FAILED", "The reported item count 1 exceeds guard maximum 0."))
    check("guarded table stays", ddb.describe_table(TableName=table)["Table"]["TableName"], table)

    missing = arn_of("wexl-missing-" + uuid.uuid4().hex[:8])
    check("missing table", driver.failure("dynamodb.deleteTable", {"tableArn": missing})[0],
          "ResourceNotFoundException")
    absent = driver.result("dynamodb.deleteTable", {"tableArn": missing, "ifExists": True})
    check("ifExists", absent["deleted"], False)

    deleted = driver.result("dynamodb.deleteTable", {"tableArn": arn})
    check("deleted", (deleted["tableName"], deleted["deleted"]), (table, True))
    try:
        ddb.describe_table(TableName=table)
        gone = False
    except ddb.exceptions.ResourceNotFoundException:
        gone = True
    check("boto3 no longer finds it", gone, True)


def main():
    driver_path = sys.argv[1]
    with open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")) as f:
        endpoint = f.read().strip()
    ddb = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id="hollowbrookqz", aws_secret_access_key="hollowbrookqz")
    driver = Driver(driver_path, endpoint)
    create_and_describe(ddb, driver)
    listing(driver, endpoint)
    deletion(ddb, driver)
    print("wexl-op tables:", "differs from boto3" if failures else "agrees with boto3")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
