import { describe, expect, it } from "vitest";

import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";

import { itemTypesOf } from "../editing/attributeTypes";
import { newRow } from "../filter/rows";
import { fnv1a, stableJson } from "../parentId";
import type { QueryParams, TableSchema } from "../../lib/ipc/types/tables";
import {
  effectiveScanParams,
  itemCountText,
  loadedView,
  nextPageCursor,
  PagedReadParents,
  queryCacheKey,
  queryIsReady,
  queryPageArgs,
  readQueryPage,
  readScanPage,
  readTableSchema,
  scanCacheKey,
  scanPageArgs,
} from "./reads";

const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";
const schema: TableSchema = { pk: { name: "pk", kind: "S" }, sk: { name: "sk", kind: "N" } };
const base = { profileName: "local", tableArn: ARN, parentId: "table-scan:x:1", tabId: ARN };

describe("scan reads", () => {
  it("treats the scan form's opening blank row as no filter", () => {
    const opening = { filterConditions: [newRow()] };
    expect(effectiveScanParams(opening)).toBeUndefined();
    expect(scanCacheKey(ARN, "local", opening)).toEqual(scanCacheKey(ARN, "local", null));
    expect(fnv1a(stableJson(scanCacheKey(ARN, "local", opening)))).toBe("c1a8c127");
    expect(scanPageArgs(base, opening)).toEqual({ ...base, flowId: "table-scan" });
  });

  it.each([
    ["an attribute typed, its value not yet", { ...newRow(), attribute: "status" }],
    ["a between with its first value only", { ...newRow(), attribute: "n", operator: "between" as const, value: { type: "number" as const, value: "1" } }],
    ["an in with no values", { ...newRow(), attribute: "n", operator: "in" as const, values: [] }],
    ["a switched-off row", { ...newRow(), attribute: "status", value: { type: "string" as const, value: "open" }, enabled: false }],
  ])("an incomplete filter row (%s) changes nothing that is read", (_what, row) => {
    const typing = { filterConditions: [row] };
    expect(effectiveScanParams(typing)).toBeUndefined();
    expect(scanCacheKey(ARN, "local", typing)).toEqual(scanCacheKey(ARN, "local", null));
  });

  it("keys and sends an index and real filter rows", () => {
    const row = { attribute: "status", operator: "equals" as const, value: { type: "string" as const, value: "open" }, enabled: true };
    const filterExpression = { expression: "#attr0 = :val0", expressionAttributeNames: { "#attr0": "status" }, expressionAttributeValues: { ":val0": row.value } };
    const params = { indexName: "by-status", filterExpression, filterConditions: [newRow(), row] };
    expect(scanCacheKey(ARN, "local", params)).toEqual([
      "table-scan",
      ARN,
      "local",
      "by-status",
      JSON.stringify(filterExpression),
      JSON.stringify([row]),
    ]);
    expect(scanPageArgs({ ...base, exclusiveStartKey: "cursor" }, params)).toMatchObject({
      params: { indexName: "by-status", filterExpression, filterConditions: [row] },
      exclusiveStartKey: "cursor",
    });
  });
});

describe("query reads", () => {
  const params: QueryParams = { pk: { type: "string", value: "p1" }, indexName: "base-table", sk: { type: "number", value: "" } };
  it("waits for a partition key value and sends normalised parameters", () => {
    expect(queryIsReady({ pk: { type: "string", value: "" } })).toBe(false);
    expect(queryIsReady(params)).toBe(true);
    expect(queryPageArgs({ ...base, parentId: "q" }, params, schema)).toEqual({
      ...base,
      parentId: "q",
      flowId: "table-query",
      params: { pk: params.pk, indexName: "base-table", scanIndexForward: true },
    });
    expect(queryCacheKey(ARN, "local", params, schema)).toEqual(queryCacheKey(ARN, "local", { ...params, sk: undefined }, schema));
  });
});

describe("pages and the loaded view", () => {
  it("pages on while there is a cursor", () => {
    expect(nextPageCursor({ items: [], lastEvaluatedKey: "c" })).toBe("c");
    expect(nextPageCursor({ items: [] })).toBeUndefined();
    expect(nextPageCursor({ items: [], lastEvaluatedKey: null })).toBeUndefined();
  });

  it("concatenates pages and orders the union of columns keys first", () => {
    const view = loadedView(
      [{ items: [{ zeta: 1, sk: 1, pk: "a" }] }, { items: [{ pk: "b", sk: 2, Alpha: true, beta: null }] }],
      schema,
    );
    expect(view.rows.map((row) => row.pk)).toEqual(["a", "b"]);
    expect(view.columns).toEqual(["pk", "sk", "Alpha", "beta", "zeta"]);
  });

  it("keeps each row's type marks from its page, for the writes", () => {
    const view = loadedView([{ items: [{ pk: "a" }, { pk: "b", tags: ["x"] }], itemTypes: [null, { tags: "SS" }] }, { items: [{ pk: "c" }] }], schema);
    expect(view.rows.map((row) => itemTypesOf(row))).toEqual([{}, { tags: "SS" }, {}]);
  });

  it("shares one parent id across the pages of a load and draws a new one per first page", () => {
    let n = 0;
    const parents = new PagedReadParents((kind) => `${kind}:${(n += 1)}`);
    const key = ["table-scan", ARN];
    const first = parents.forPage("table-scan", key, true);
    expect(parents.forPage("table-scan", key, false)).toBe(first);
    expect(parents.forPage("table-scan", key, false)).toBe(first);
    const refreshed = parents.forPage("table-scan", key, true);
    expect(refreshed).not.toBe(first);
    expect(parents.forPage("table-scan", key, false)).toBe(refreshed);
  });

  it.each([
    [0, "0 items"],
    [1, "1 item"],
    [1200, "1,200 items"],
  ])("counts %i as %s", (count, text) => {
    expect(itemCountText(count)).toBe(text);
  });
});

describe("reads without what they need", () => {
  const query: QueryParams = { indexName: "base-table", pk: { type: "string", value: "a" } };
  const missing = "Required parameters missing";
  it.each([
    ["schema without table", (ipc: IpcClient) => readTableSchema(ipc, "", "local", ARN), "Table ARN and profile are required"],
    ["schema without profile", (ipc: IpcClient) => readTableSchema(ipc, ARN, "", ARN), "Table ARN and profile are required"],
    ["scan without table", (ipc: IpcClient) => readScanPage(ipc, { ...base, tableArn: "" }, null, schema), missing],
    ["scan without profile", (ipc: IpcClient) => readScanPage(ipc, { ...base, profileName: "" }, null, schema), missing],
    ["scan without schema", (ipc: IpcClient) => readScanPage(ipc, base, null, null), missing],
    ["query without table", (ipc: IpcClient) => readQueryPage(ipc, { ...base, tableArn: "" }, query, schema), missing],
    ["query without profile", (ipc: IpcClient) => readQueryPage(ipc, { ...base, profileName: "" }, query, schema), missing],
    ["query without schema", (ipc: IpcClient) => readQueryPage(ipc, base, query, null), missing],
  ])("%s fails before any call", async (_name, read, message) => {
    const transport = new FakeTransport();
    await expect(read(new IpcClient(transport))).rejects.toThrow(message);
    expect(transport.calls).toHaveLength(0);
  });

  it("reads when everything is there", async () => {
    const transport = new FakeTransport()
      .on("get_table_schema", () => ok('{"pk":{"name":"pk","kind":"S"}}'))
      .on("query_dynamo_table_page", () => ok('{"items":[{"pk":"a"}]}'));
    const ipc = new IpcClient(transport);
    expect(await readTableSchema(ipc, ARN, "local", ARN)).toEqual({ pk: { name: "pk", kind: "S" } });
    expect((await readQueryPage(ipc, base, query, schema)).items).toEqual([{ pk: "a" }]);
  });
});
