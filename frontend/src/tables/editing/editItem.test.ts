import { describe, expect, it } from "vitest";

import { parseJson, stringifyJson } from "../../lib/ipc/json";
import type { TableSchema } from "../../lib/ipc/types/tables";
import { rememberPageTypes } from "./attributeTypes";
import { editSaveInput, editState } from "./editItem";

const schema: TableSchema = { pk: { name: "pk", kind: "S" }, sk: { name: "sk", kind: "N" } };
const loaded = parseJson('{"pk":"a","sk":1,"big":12345678901234567890123456789012345678,"v":"x"}') as Record<string, unknown>;

describe("Edit Item", () => {
  it.each([
    ['{"pk":"a","sk":1,"big":12345678901234567890123456789012345678,"v":"x"}', null, false],
    ['{"pk":"a","sk":1,"big":12345678901234567890123456789012345679,"v":"x"}', null, true],
    ['{"pk":"b","sk":2,"big":12345678901234567890123456789012345678,"v":"y"}', "Changes to key attributes (pk, sk) will cause errors as they cannot be updated.", false],
    ["[1]", null, false],
  ])("%s", (text, notice, canSave) => {
    const state = editState(loaded, text, schema);
    expect(state.keyNotice).toBe(notice);
    expect(state.canSave).toBe(canSave);
  });

  it("reports a text that does not parse", () => {
    expect(editState(loaded, "{", schema).parseError).toBeTruthy();
  });

  it("saves a guarded update keyed by the loaded item, every digit kept", () => {
    const edited = parseJson('{"pk":"a","sk":1,"big":99999999999999999999999999999999999999,"v":"x"}') as Record<string, unknown>;
    const result = editSaveInput(loaded, edited, schema);
    expect(stringifyJson(result)).toBe(
      '{"input":{"key_values":{"pk":{"S":"a"},"sk":{"N":"1"}},"set_expression":"#n0 = :v0",' +
        '"expression_attribute_names":{"#n0":"big","#pk":"pk"},' +
        '"expression_attribute_values":{":v0":99999999999999999999999999999999999999},' +
        '"condition_expression":"attribute_exists(#pk)"}}',
    );
    expect(editSaveInput(loaded, { ...loaded }, schema)).toEqual({ error: "No changes detected" });
  });

  it("writes a set loaded by a page as a set, and refuses one that cannot stay one", () => {
    const row = parseJson('{"pk":"a","sk":1,"tags":["x"]}') as Record<string, unknown>;
    rememberPageTypes([row], [{ tags: "SS" }]);
    const grown = editSaveInput(row, parseJson('{"pk":"a","sk":1,"tags":["x","y"]}') as Record<string, unknown>, schema);
    expect(stringifyJson(grown)).toContain('"expression_attribute_values":{":v0":{"SS":["x","y"]}}');
    const mixed = '{"pk":"a","sk":1,"tags":["x",2]}';
    expect(editState(row, mixed, schema).canSave).toBe(true);
    expect(editSaveInput(row, parseJson(mixed) as Record<string, unknown>, schema)).toEqual({
      error: "Attribute 'tags' is a string set: every element must be a string",
    });
  });
});
