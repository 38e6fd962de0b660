import { describe, expect, it } from "vitest";

import { LosslessNumber, parseJson, stringifyJson } from "../../lib/ipc/json";
import type { TableSchema } from "../types";
import { planCommit, type BatchWriteInput } from "./commit";
import { diffItems } from "./diff";
import { downloadColumns, downloadFileName, downloadPayload, downloadRows, rowDownloadFileName } from "./downloads";
import { itemValuesEqual } from "./equality";
import { firstLossyAttribute, typedKeyValues } from "./keys";
import { mergeStaged, realChangeCount, type StagedChange, type StagedChanges } from "./staged";

const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";
const schema: TableSchema = { pk: { name: "pk", kind: "S" }, sk: { name: "sk", kind: "N" } };
const item = (text: string) => parseJson(text) as Record<string, unknown>;

function update(original: Record<string, unknown>, updated: Record<string, unknown>, table = ARN): StagedChange {
  return { operationType: "Update", originalData: original, updatedData: updated, tableArn: table, profileName: "local", schema };
}
function remove(original: Record<string, unknown>): StagedChange {
  return { operationType: "Delete", originalData: original, tableArn: ARN, profileName: "local", schema };
}
function inputsOf(staged: StagedChanges): BatchWriteInput[] {
  const plan = planCommit(staged);
  if ("error" in plan) throw new Error(plan.error);
  return plan.inputs;
}

describe("lossless equality", () => {
  it.each([
    [item('{"n":9007199254740993}').n, item('{"n":9007199254740992}').n, false],
    [item('{"n":12345678901234567890123456789012345678}').n, new LosslessNumber("12345678901234567890123456789012345678"), true],
    [1.5, new LosslessNumber("1.50"), true],
    [1, "1", false],
    [null, undefined, false],
    [null, null, true],
    [[1, { a: 2 }], [1, { a: 2 }], true],
    [[1, 2], [2, 1], false],
    [{ a: 1, b: undefined }, { a: 1 }, false],
    [{ a: { b: [new LosslessNumber("7")] } }, { a: { b: [7] } }, true],
    [new Date(5), new Date(5), true],
  ])("%j equals %j: %s", (a, b, equal) => {
    expect(itemValuesEqual(a, b)).toBe(equal);
    expect(itemValuesEqual(b, a)).toBe(equal);
  });
});

describe("the diff", () => {
  it("sets a nested change by path without touching its siblings", () => {
    const diff = diffItems(item('{"pk":"p","sk":1,"a":{"b":{"c":1,"d":2}}}'), item('{"pk":"p","sk":1,"a":{"b":{"c":3,"d":2}}}'), schema);
    expect(diff).toEqual({
      hasChanges: true,
      set_expression: "#n0.#n1.#n2 = :v0",
      expression_attribute_names: { "#n0": "a", "#n1": "b", "#n2": "c" },
      expression_attribute_values: { ":v0": 3 },
    });
  });

  it("removes on null or absence, compares arrays whole and ignores the keys", () => {
    const diff = diffItems(
      item('{"pk":"p","sk":1,"gone":"x","nul":"y","list":[1,2],"big":12345678901234567890123456789012345678}'),
      item('{"pk":"q","sk":2,"nul":null,"list":[1,3],"big":12345678901234567890123456789012345678,"new":true}'),
      schema,
    );
    expect(diff.set_expression).toBe("#n2 = :v0, #n3 = :v1");
    expect(diff.remove_expression).toBe("#n0, #n1");
    expect(diff.expression_attribute_names).toEqual({ "#n0": "gone", "#n1": "nul", "#n2": "list", "#n3": "new" });
    expect(diff.expression_attribute_values).toEqual({ ":v0": [1, 3], ":v1": true });
  });

  it("has no changes when only equal numbers differ in form", () => {
    const diff = diffItems({ pk: "p", n: 1.5 }, { pk: "p", n: new LosslessNumber("1.50") }, schema);
    expect(diff).toEqual({ hasChanges: false });
  });
});

describe("typed keys and lossy items", () => {
  it("types keys by the schema, binary as base64 and wide numbers by their digits", () => {
    expect(typedKeyValues({ pk: "a", sk: "123456789012345678901234567890", x: 1 }, schema)).toEqual({
      pk: { S: "a" },
      sk: { N: "123456789012345678901234567890" },
    });
    expect(typedKeyValues(item('{"pk":9007199254740993}'), { pk: { name: "pk", kind: "N" } })).toEqual({ pk: { N: "9007199254740993" } });
    expect(typedKeyValues({ pk: [0, 255, 16] }, { pk: { name: "pk", kind: "B" } })).toEqual({ pk: { B: "AP8Q" } });
    expect(() => typedKeyValues({ pk: "a" }, schema)).toThrow("Sort key 'sk' not found in item");
    expect(() => typedKeyValues({ sk: 1 }, schema)).toThrow("Primary key 'pk' not found in item");
  });

  it.each([
    ['{"pk":"a","sk":1.5,"n":9007199254740993,"s":"9223372036854775807","m":{"x":true}}', undefined],
    ['{"pk":"a","sk":1,"tags":["x"]}', "tags"],
    ['{"pk":"a","sk":1,"price":1.25}', "price"],
    ['{"pk":"a","sk":1,"big":"9223372036854775808"}', "big"],
    ['{"pk":"a","sk":1,"m":{"deep":{"f":0.5}}}', "m"],
    ['{"pk":"a","sk":1,"m":{"S":"x"}}', "m"],
  ])("%s: lossy %s", (text, name) => {
    expect(firstLossyAttribute(item(text), schema)).toBe(name);
  });
});

describe("staged changes", () => {
  const loaded = { pk: "a", sk: 1, v: "x" };
  it("drops an update back to the loaded item and lets a delete replace an update", () => {
    let staged = mergeStaged({}, { r1: update(loaded, { ...loaded, v: "y" }) });
    expect(realChangeCount(staged)).toBe(1);
    staged = mergeStaged(staged, { r1: remove(loaded) });
    expect(staged.r1?.operationType).toBe("Delete");
    staged = mergeStaged(staged, { r2: update(loaded, { ...loaded, v: "y" }) });
    staged = mergeStaged(staged, { r2: update(loaded, { ...loaded }) });
    expect(Object.keys(staged)).toEqual(["r1"]);
  });
});

describe("the commit plan", () => {
  it("guards every update with the partition key's existence and types the key", () => {
    const [input] = inputsOf({ r: update(item('{"pk":"a","sk":12345678901234567890123,"v":1}'), item('{"pk":"a","sk":12345678901234567890123,"v":2}')) });
    expect(input?.operations).toEqual([
      {
        operation_type: "Update",
        input: {
          key_values: { pk: { S: "a" }, sk: { N: "12345678901234567890123" } },
          set_expression: "#n0 = :v0",
          expression_attribute_names: { "#n0": "v", "#pk": "pk" },
          expression_attribute_values: { ":v0": 2 },
          condition_expression: "attribute_exists(#pk)",
        },
      },
    ]);
  });

  it("turns a sort-key change into a conditional Delete then Put, keys typed", () => {
    const [input] = inputsOf({ r: update(item('{"pk":"a","sk":1,"n":9007199254740993}'), item('{"pk":"a","sk":2,"n":9007199254740993}')) });
    expect(input?.operations).toEqual([
      {
        operation_type: "Delete",
        input: { key_values: { pk: { S: "a" }, sk: { N: "1" } }, condition_expression: "attribute_exists(#pk)", expression_attribute_names: { "#pk": "pk" } },
      },
      {
        operation_type: "Put",
        input: {
          item: { pk: { S: "a" }, sk: { N: "2" }, n: new LosslessNumber("9007199254740993") },
          condition_expression: "attribute_not_exists(#pk)",
          expression_attribute_names: { "#pk": "pk" },
        },
      },
    ]);
    expect(stringifyJson(input?.operations[1])).toContain('"n":9007199254740993');
  });

  it("refuses a key change of an item it cannot write back exactly, naming the attribute", () => {
    const plan = planCommit({ r: update({ pk: "a", sk: 1, tags: ["x"] }, { pk: "b", sk: 1, tags: ["x"] }) });
    expect(plan).toEqual({ error: expect.stringContaining("attribute 'tags'") as unknown });
  });

  it("deletes by key only, skips non-changes and groups by table in first-seen order", () => {
    const other = "arn:aws:dynamodb:us-east-1:000000000000:table/other";
    const inputs = inputsOf({
      a: update({ pk: "a", sk: 1, v: 1 }, { pk: "a", sk: 1, v: 2 }, other),
      b: remove({ pk: "b", sk: 2, v: 1 }),
      c: update({ pk: "c", sk: 3 }, { pk: "c", sk: 3 }),
    });
    expect(inputs.map((input) => [input.table_arn, input.operations.length])).toEqual([
      [other, 1],
      [ARN, 1],
    ]);
    expect(inputs[1]?.operations[0]).toEqual({ operation_type: "Delete", input: { key_values: { pk: { S: "b" }, sk: { N: "2" } } } });
  });

  it("sends 100 operations for a table in one input and refuses 101", () => {
    const staged: StagedChanges = {};
    for (let i = 0; i < 100; i += 1) staged[`r${i}`] = remove({ pk: "p", sk: i });
    expect(inputsOf(staged)).toHaveLength(1);
    staged.r100 = remove({ pk: "p", sk: 100 });
    expect(planCommit(staged)).toEqual({ error: `Cannot process more than 100 operations for table ${ARN}` });
  });

  it("names a change that lost its data", () => {
    expect(planCommit({ r: { ...update({ pk: "a", sk: 1 }, { pk: "a", sk: 1, v: 1 }), originalData: undefined } })).toEqual({
      error: "Staged Update operation is missing original data",
    });
    expect(planCommit({ r: { ...update({ pk: "a", sk: 1 }, {}), updatedData: undefined } })).toEqual({
      error: "Staged Update operation is missing updated data",
    });
  });
});

describe("downloads", () => {
  const now = new Date("2026-12-17T20:30:05.123Z");
  it.each([
    [ARN, "json", "orders_2026-12-17T20-30-05-123Z.json"],
    ["arn:aws:dynamodb:eu-west-1:1:table/B%C3%BCcher.v2", "csv", "B_cher_v2_2026-12-17T20-30-05-123Z.csv"],
    ["no-slash", "csv", "no-slash_2026-12-17T20-30-05-123Z.csv"],
    [undefined, "json", "table_2026-12-17T20-30-05-123Z.json"],
  ] as const)("names %s as %s", (arn, format, name) => {
    expect(downloadFileName(arn, format, now)).toBe(name);
  });

  it("names one row by its first string id attribute", () => {
    expect(rowDownloadFileName({ id: 5, uuid: "u/1 2", pk: "p" }, now)).toBe("data_u_1_2_2026-12-17T20-30-05-123Z.json");
    expect(rowDownloadFileName({ name: "x" }, now)).toBe("data_2026-12-17T20-30-05-123Z.json");
  });

  it("chooses columns and rows, keeping every digit", () => {
    const rows = [item('{"pk":"a","big":12345678901234567890123456789012345678,"x":1}'), item('{"pk":"b"}')];
    expect(downloadColumns(["big"], ["pk", "big", "x"], rows)).toEqual(["big"]);
    expect(downloadColumns([], ["pk", "big", "x"], rows)).toEqual(["pk", "big", "x"]);
    expect(downloadColumns([], [], rows)).toEqual(["pk", "big", "x"]);
    expect(downloadPayload(downloadRows(rows, ["big"]), "csv")).toBe('[{"big":12345678901234567890123456789012345678},{}]');
    expect(downloadPayload([rows[1] as Record<string, unknown>], "json")).toBe('[\n  {\n    "pk": "b"\n  }\n]');
  });
});
