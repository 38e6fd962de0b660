import { describe, expect, it } from "vitest";

import { saveQueryPayload } from "../filter/savePayload";
import type { QueryParams, TableSchema } from "../../lib/ipc/types/tables";
import { normaliseQueryParams, queryComparisonKey, scanParamsToSend } from "./queryParams";

const s = (value: string) => ({ type: "string" as const, value });
const schema: TableSchema = {
  pk: { name: "pk", kind: "S" },
  sk: { name: "sk", kind: "N" },
  indexes: [{ name: "noSort", pk: { name: "g", kind: "S" }, sk: null }],
};
const full: QueryParams = {
  pk: s("p"),
  sk: s("1"),
  skOperation: "begins_with",
  skValue2: s("9"),
  scanIndexForward: false,
};

describe("query parameters", () => {
  it.each<[string, QueryParams, QueryParams]>([
    ["no sort key drops its fields", { ...full, indexName: "noSort" }, { pk: s("p"), indexName: "noSort" }],
    ["empty sort key value", { ...full, sk: s("") }, { pk: s("p"), indexName: "base-table", scanIndexForward: false }],
    ["end value only for between", full, { pk: s("p"), indexName: "base-table", sk: s("1"), skOperation: "begins_with", scanIndexForward: false }],
    ["between keeps it", { ...full, skOperation: "between" }, { ...full, skOperation: "between", indexName: "base-table" }],
    ["defaults", { pk: s("p"), sk: s("1") }, { pk: s("p"), indexName: "base-table", sk: s("1"), skOperation: "equals", scanIndexForward: true }],
  ])("%s", (_name, params, expected) => {
    expect(normaliseQueryParams(params, schema)).toEqual(expected);
  });

  it("compares in a fixed key order after normalisation", () => {
    const a = queryComparisonKey({ scanIndexForward: true, sk: s("1"), pk: s("p") }, schema);
    const b = queryComparisonKey({ pk: s("p"), indexName: "base-table", sk: s("1"), skOperation: "equals" }, schema);
    expect(a).toBe(b);
    expect(Object.keys(JSON.parse(a) as object)).toEqual(["indexName", "pk", "sk", "skOperation", "scanIndexForward"]);
  });

  it("sends scan parameters only when they carry something", () => {
    expect(scanParamsToSend(null)).toBeUndefined();
    expect(scanParamsToSend({ filterConditions: [] })).toBeUndefined();
    expect(scanParamsToSend({ indexName: "i" })).toEqual({ indexName: "i" });
  });

  it("builds the save payload with the sort key only where the key has one", () => {
    expect(saveQueryPayload({ ...full, indexName: "noSort" }, schema, "arn", "dev", undefined)).toEqual({
      type: "query",
      tableArn: "arn",
      profileName: "dev",
      keyCondition: { pk: s("p") },
      partitionKeyName: "g",
      indexName: "noSort",
    });
    expect(saveQueryPayload({ ...full, skOperation: "between" }, schema, "arn", "dev", undefined)).toMatchObject({
      keyCondition: { pk: s("p"), sk: { value: s("1"), operation: "between", value2: s("9") } },
      sortKeyName: "sk",
      scanIndexForward: false,
    });
  });
});
