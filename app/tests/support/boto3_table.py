"""boto3's view of a moto table, for end-to-end tests to compare with.

  seed ENDPOINT REGION TABLE COUNT PAD   put COUNT items: pk "p<i%4>" for a scan table, or
                                          pk "p1", sk i, g even/odd and a PAD-byte string
  scan ENDPOINT REGION TABLE             every key of a paginated Scan, "pk/sk" a line, sorted
  query ENDPOINT REGION TABLE JSON       every key of a paginated Query (JSON: boto3's Query arguments)
  item ENDPOINT REGION TABLE KEY         the item of KEY (typed JSON) as typed JSON, members sorted, sets
                                          sorted, binary in base64; null when there is none
  count ENDPOINT REGION TABLE            the number of items a paginated Scan counts
  copied ENDPOINT REGION TABLE SOURCE [KEY]  "same N" when TABLE holds exactly the items of SOURCE that have
                                          the attribute KEY ("pk"), else what differs
"""
import base64
import json
import sys
from decimal import Decimal

import boto3


def table_client(endpoint, region):
    return boto3.client("dynamodb", endpoint_url=endpoint, region_name=region,
                        aws_access_key_id="AKIDTEST", aws_secret_access_key="secret")


def keys(pages):
    out = []
    for page in pages:
        for item in page["Items"]:
            out.append(item["pk"]["S"] + "/" + item["sk"]["N"])
    return sorted(out)


def typed_json(value):
    """A typed value of boto3's client as JSON text can hold it."""
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(value).decode()
    if isinstance(value, list):
        return [typed_json(v) for v in value]
    if isinstance(value, dict):
        out = {k: typed_json(v) for k, v in value.items()}
        for kind in ("SS", "NS", "BS"):
            if kind in out and len(out) == 1:
                out[kind] = sorted(out[kind])
        return out
    return value


def main():
    command, endpoint, region, table = sys.argv[1:5]
    client = table_client(endpoint, region)
    if command == "item":
        item = client.get_item(TableName=table, Key=json.loads(sys.argv[5])).get("Item")
        print(json.dumps(typed_json(item) if item is not None else None, sort_keys=True))
        return
    if command == "seed":
        count, pad = int(sys.argv[5]), int(sys.argv[6])
        resource = boto3.resource("dynamodb", endpoint_url=endpoint, region_name=region,
                                  aws_access_key_id="AKIDTEST", aws_secret_access_key="secret")
        with resource.Table(table).batch_writer() as batch:
            for i in range(count):
                item = {"pk": f"p{i % 4}" if pad == 0 else "p1", "sk": i,
                        "price": Decimal("1.50"),
                        "nested": {"deep": {"n": Decimal("12.50")}}}
                if pad:
                    item["g"] = "even" if i % 2 == 0 else "odd"
                    item["pad"] = "x" * pad
                batch.put_item(Item=item)
        return
    if command == "copied":
        source = sys.argv[5]
        key = sys.argv[6] if len(sys.argv) > 6 else "pk"

        def items(name):
            pages = client.get_paginator("scan").paginate(TableName=name)
            return {json.dumps(typed_json(item), sort_keys=True) for page in pages for item in page["Items"]}

        wanted = {text for text in items(source) if key in json.loads(text)}
        found = items(table)
        if wanted == found:
            print(f"same {len(found)}")
        else:
            print(f"missing {len(wanted - found)} extra {len(found - wanted)}")
        return
    if command == "count":
        pages = client.get_paginator("scan").paginate(TableName=table, Select="COUNT")
        print(sum(page["Count"] for page in pages))
        return
    if command == "scan":
        pages = client.get_paginator("scan").paginate(TableName=table)
    else:
        pages = client.get_paginator("query").paginate(TableName=table, **json.loads(sys.argv[5]))
    print("\n".join(keys(pages)))


main()
