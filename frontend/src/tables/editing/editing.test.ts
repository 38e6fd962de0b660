import { describe, expect, it } from "vitest";

import { LosslessNumber, parseJson, stringifyJson } from "../../lib/ipc/json";
import type { TableSchema } from "../../lib/ipc/types/tables";
import { planCommit, type BatchWriteInput } from "./commit";
import { diffItems } from "./diff";
import { downloadColumns, downloadFileName, downloadPayload, downloadRows, rowDownloadFileName } from "../../lib/downloads/downloads";
import { itemValuesEqual } from "./equality";
import { typedKeyValues } from "./keys";
import type { ItemTypes } from "./attributeTypes";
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

  it("removes on null or absence, writes a changed array and ignores the keys", () => {
    const diff = diffItems(
      item('{"pk":"p","sk":1,"gone":"x","nul":"y","list":[1,2],"big":12345678901234567890123456789012345678}'),
      item('{"pk":"q","sk":2,"nul":null,"list":[1,3],"big":12345678901234567890123456789012345678,"new":true}'),
      schema,
    );
    expect(diff.set_expression).toBe("#n2[1] = :v0, #n3 = :v1");
    expect(diff.remove_expression).toBe("#n0, #n1");
    expect(diff.expression_attribute_names).toEqual({ "#n0": "gone", "#n1": "nul", "#n2": "list", "#n3": "new" });
    expect(diff.expression_attribute_values).toEqual({ ":v0": 3, ":v1": true });
  });

  it("has no changes when only equal numbers differ in form", () => {
    const diff = diffItems({ pk: "p", n: 1.5 }, { pk: "p", n: new LosslessNumber("1.50") }, schema);
    expect(diff).toEqual({ hasChanges: false });
  });
});

describe("typed keys", () => {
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

});

const EXACT = "0.1234567890123456789012345";

// Each case: loaded item, its type marks, edited item, and the clauses and
// values the diff must produce (values as the IPC writer sends them).
describe("the diff by element, typed and exact", () => {
  it.each([
    [
      "one list element, the untouched one exact",
      `{"pk":"p","sk":1,"vals":[${EXACT},1]}`,
      {},
      `{"pk":"p","sk":1,"vals":[${EXACT},2]}`,
      "#n0[1] = :v0",
      '{":v0":2}',
    ],
    ["a member of a map inside a list", '{"pk":"p","sk":1,"l":[{"a":1,"b":2}]}', {}, '{"pk":"p","sk":1,"l":[{"a":1,"b":3}]}', "#n0[0].#n1 = :v0", '{":v0":3}'],
    ["null inside a list is a value", '{"pk":"p","sk":1,"l":["x","y"]}', {}, '{"pk":"p","sk":1,"l":["x",null]}', "#n0[1] = :v0", '{":v0":null}'],
    ["a list that grew is written whole, exact", `{"pk":"p","sk":1,"vals":[${EXACT}]}`, {}, `{"pk":"p","sk":1,"vals":[${EXACT},3]}`, "#n0 = :v0", `{":v0":[${EXACT},3]}`],
    ["a string set that grew stays a string set", '{"pk":"p","sk":1,"tags":["a","b"]}', { tags: "SS" }, '{"pk":"p","sk":1,"tags":["a","b","c"]}', "#n0 = :v0", '{":v0":{"SS":["a","b","c"]}}'],
    ["a set element changed: the set is written whole", '{"pk":"p","sk":1,"tags":["a","b"]}', { tags: "SS" }, '{"pk":"p","sk":1,"tags":["a","c"]}', "#n0 = :v0", '{":v0":{"SS":["a","c"]}}'],
    [
      "a number set keeps every digit",
      `{"pk":"p","sk":1,"ns":[1,${EXACT}]}`,
      { ns: "NS" },
      `{"pk":"p","sk":1,"ns":[1,${EXACT},3]}`,
      "#n0 = :v0",
      `{":v0":{"NS":["1","${EXACT}","3"]}}`,
    ],
    ["binary", '{"pk":"p","sk":1,"blob":[0,255]}', { blob: "B" }, '{"pk":"p","sk":1,"blob":[0,254]}', "#n0 = :v0", '{":v0":{"B":"AP4="}}'],
    ["a binary set", '{"pk":"p","sk":1,"bs":[[1],[2]]}', { bs: "BS" }, '{"pk":"p","sk":1,"bs":[[1],[3]]}', "#n0 = :v0", '{":v0":{"BS":["AQ==","Aw=="]}}'],
    [
      "a set inside a list, by element",
      '{"pk":"p","sk":1,"l":[["a"],1]}',
      { l: { "0": "SS" } },
      '{"pk":"p","sk":1,"l":[["a","b"],1]}',
      "#n0[0] = :v0",
      '{":v0":{"SS":["a","b"]}}',
    ],
    ["a number carried as text", '{"pk":"p","sk":1,"n":"x1"}', { n: "N" }, '{"pk":"p","sk":1,"n":"2"}', "#n0 = :v0", '{":v0":{"N":"2"}}'],
    ["a map named like a type stays a map", '{"pk":"p","sk":1}', {}, '{"pk":"p","sk":1,"m":{"S":"x","n":{"BOOL":1}}}', "#n0 = :v0", '{":v0":{"S":"x","n":{"M":{"BOOL":1}}}}'],
    ["a set replaced by a string is the user's new value", '{"pk":"p","sk":1,"tags":["a"]}', { tags: "SS" }, '{"pk":"p","sk":1,"tags":"a"}', "#n0 = :v0", '{":v0":"a"}'],
  ] as const)("%s", (_name, before, types, after, set, values) => {
    const diff = diffItems(item(before), item(after), schema, types as ItemTypes);
    expect(diff.set_expression).toBe(set);
    expect(diff.remove_expression).toBeUndefined();
    expect(stringifyJson(diff.expression_attribute_values)).toBe(values);
  });

  it("leaves untouched exact decimals and typed values alone", () => {
    const loaded = `{"pk":"p","sk":1,"d":123456789012345678901234567890.123456,"v":${EXACT},"tags":["a"],"blob":[1]}`;
    const diff = diffItems(item(loaded), item(loaded.replace('"pk":"p"', '"pk":"p","x":true')), schema, { tags: "SS", blob: "B" });
    expect(diff.set_expression).toBe("#n0 = :v0");
    expect(diff.expression_attribute_names).toEqual({ "#n0": "x" });
  });

  it.each([
    ["a string set given a number", '{"tags":["a"]}', { tags: "SS" }, '{"tags":["a",1]}', "Attribute 'tags' is a string set: every element must be a string"],
    ["an emptied set", '{"tags":["a"]}', { tags: "SS" }, '{"tags":[]}', "Attribute 'tags' is a set and cannot be empty; remove the attribute instead"],
    ["a number set given text", '{"m":{"ns":[1]}}', { m: { ns: "NS" } }, '{"m":{"ns":["one"]}}', "Attribute 'm.ns' is a number set: every element must be a number"],
    ["binary given other numbers", '{"blob":[1]}', { blob: "B" }, '{"blob":[1,256]}', "Attribute 'blob' is binary: it must stay an array of byte values (0 to 255)"],
    ["a list holding a set that changed length", '{"l":[["a"],1]}', { l: { "0": "SS" } }, '{"l":[1,["a"],1]}', "Attribute 'l' holds sets or binary values and its length changed"],
  ] as const)("refuses %s, naming the attribute", (_name, before, types, after, message) => {
    const withKeys = (text: string) => item(text.replace("{", '{"pk":"p","sk":1,'));
    expect(() => diffItems(withKeys(before), withKeys(after), schema, types as ItemTypes)).toThrow(message);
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

  it("puts a moved item with every attribute's type and digits kept", () => {
    const loaded = item(`{"pk":"a","sk":1,"tags":["x"],"blob":[1,2],"l":[${EXACT},{"S":"y"}]}`);
    const change = { ...update(loaded, { ...loaded, pk: "b" }), originalTypes: { tags: "SS", blob: "B" } as ItemTypes };
    const [input] = inputsOf({ r: change });
    const put = input?.operations[1];
    expect(put?.operation_type).toBe("Put");
    expect(stringifyJson(put?.input)).toBe(
      `{"item":{"pk":{"S":"b"},"sk":{"N":"1"},"tags":{"SS":["x"]},"blob":{"B":"AQI="},"l":[${EXACT},{"M":{"S":"y"}}]},` +
        '"condition_expression":"attribute_not_exists(#pk)","expression_attribute_names":{"#pk":"pk"}}',
    );
  });

  it("refuses a commit whose value cannot keep its type, naming the attribute", () => {
    const change = { ...update({ pk: "a", sk: 1, tags: ["x"] }, { pk: "a", sk: 1, tags: ["x", 2] }), originalTypes: { tags: "SS" } as ItemTypes };
    expect(planCommit({ r: change })).toEqual({ error: "Attribute 'tags' is a string set: every element must be a string" });
  });

  it("deletes by key only when the item is there, skips non-changes and groups by table in first-seen order", () => {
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
    expect(inputs[1]?.operations[0]).toEqual({
      operation_type: "Delete",
      input: { key_values: { pk: { S: "b" }, sk: { N: "2" } }, condition_expression: "attribute_exists(#pk)", expression_attribute_names: { "#pk": "pk" } },
    });
    // A number key beyond a double's digits reaches its item exactly.
    const [wide] = inputsOf({ d: remove(item('{"pk":"b","sk":1.2345678901234567890123456789012345678}')) });
    expect(stringifyJson((wide?.operations[0]?.input as { key_values: unknown }).key_values)).toBe('{"pk":{"S":"b"},"sk":{"N":"1.2345678901234567890123456789012345678"}}');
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
