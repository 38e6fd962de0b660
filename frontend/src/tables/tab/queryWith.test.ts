import { describe, expect, it } from "vitest";

import { parseJson } from "../../lib/ipc/json";
import type { TableSchema } from "../../lib/ipc/types/tables";
import { queryParamsFromRow, queryWithEntries } from "./queryWith";

const schema: TableSchema = {
  pk: { name: "pk", kind: "B" },
  sk: { name: "sk", kind: "N" },
  indexes: [
    { name: "by-status-and-a-very-long-name", pk: { name: "status", kind: "S" }, sk: { name: "n", kind: "N" } },
    { name: "by-g", pk: { name: "g", kind: "S" } },
  ],
};
const row = parseJson('{"pk":[0,255,16],"sk":9007199254740993,"status":"open","n":1.5}') as Record<string, unknown>;

describe("Query with...", () => {
  it("lists the key pair and every index, long names cut", () => {
    expect(queryWithEntries(schema).map((entry) => entry.label)).toEqual([
      "Query with pk",
      "Query with pk and sk",
      "Query by-status-and-a-v...",
      "Query by-g",
    ]);
  });

  it.each([
    [{ kind: "pk" } as const, { pk: { type: "binary", value: "AP8Q" }, indexName: "base-table" }],
    [
      { kind: "pk-sk" } as const,
      { pk: { type: "binary", value: "AP8Q" }, indexName: "base-table", sk: { type: "number", value: "9007199254740993" }, skOperation: "equals", scanIndexForward: true },
    ],
    [
      { kind: "index", name: "by-status-and-a-very-long-name" } as const,
      { pk: { type: "string", value: "open" }, indexName: "by-status-and-a-very-long-name", sk: { type: "number", value: "1.5" }, skOperation: "equals", scanIndexForward: true },
    ],
    [{ kind: "index", name: "by-g" } as const, { pk: { type: "string", value: "" }, indexName: "by-g" }],
    [{ kind: "index", name: "gone" } as const, { pk: { type: "string", value: "" }, indexName: "base-table" }],
  ])("builds %j", (target, params) => {
    expect(queryParamsFromRow(row, schema, target)).toEqual(params);
  });
});
