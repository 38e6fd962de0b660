import { describe, expect, it } from "vitest";

import { canonicalQueryParams, queryKeys } from "./queryKeys";

const table = { keySchema: [{ AttributeName: "pk", KeyType: "HASH" }, { AttributeName: "sk", KeyType: "RANGE" }] };
const hashOnly = { keySchema: [{ AttributeName: "pk", KeyType: "HASH" }] };
const withIndex = {
  ...hashOnly,
  indexes: [{ indexName: "by-date", keySchema: [{ attributeName: "g", keyType: "HASH" }, { attributeName: "d", keyType: "RANGE" }] }],
};
const pk = { type: "string", value: "a" };
const sk = { type: "string", value: "b" };

describe("canonicalQueryParams", () => {
  it.each([
    ["defaults the index and drops sort-key fields without a sort key", { pk, sk, skOperation: "between", scanIndexForward: false }, hashOnly,
      { indexName: "base-table", pk }],
    ["drops sort-key fields when the schema is unknown", { pk, sk }, null, { indexName: "base-table", pk }],
    ["defaults the operation and direction with a sort key", { pk, sk }, table,
      { indexName: "base-table", pk, sk, skOperation: "equals", scanIndexForward: true }],
    ["keeps skValue2 only for between", { pk, sk, skOperation: "begins_with", skValue2: "z" }, table,
      { indexName: "base-table", pk, sk, skOperation: "begins_with", scanIndexForward: true }],
    ["keeps skValue2 for between", { pk, sk, skOperation: "between", skValue2: "z", scanIndexForward: false }, table,
      { indexName: "base-table", pk, sk, skOperation: "between", skValue2: "z", scanIndexForward: false }],
    ["removes an empty sort key but keeps the direction", { pk, sk: { type: "string", value: "" }, skOperation: "between", skValue2: "z" }, table,
      { indexName: "base-table", pk, scanIndexForward: true }],
    ["reads the named index's schema", { indexName: "by-date", pk, sk }, withIndex,
      { indexName: "by-date", pk, sk, skOperation: "equals", scanIndexForward: true }],
    ["treats an unknown index as without sort key", { indexName: "gone", pk, sk }, withIndex, { indexName: "gone", pk }],
  ])("%s", (_, params, source, expected) => {
    expect(JSON.parse(canonicalQueryParams(params, source))).toEqual(expected);
  });

  it("writes the fields in a fixed order whatever order they came in", () => {
    const a = canonicalQueryParams({ scanIndexForward: true, filterExpression: "x", sk, pk }, table);
    const b = canonicalQueryParams({ pk, sk, filterExpression: "x" }, table);
    expect(a).toBe(b);
    expect(Object.keys(JSON.parse(a))).toEqual(["indexName", "pk", "sk", "skOperation", "filterExpression", "scanIndexForward"]);
  });
});

describe("queryKeys", () => {
  it("nests every DSQL key under the connection", () => {
    const prefix = queryKeys.dsql("c1");
    for (const key of [queryKeys.dsqlCatalog("c1"), queryKeys.dsqlDescription("c1", "public", "t"), queryKeys.dsqlTablePages("c1", "tab")]) {
      expect(key.slice(0, 2)).toEqual([...prefix]);
    }
    expect(queryKeys.tableScan("arn", "p", undefined)).toEqual(["table-scan", "arn", "p", "base", "{}", "{}"]);
  });
});
