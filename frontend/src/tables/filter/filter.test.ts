import { describe, expect, it } from "vitest";

import type { FilterCondition, TableSchema } from "../../lib/ipc/types/tables";
import { buildFilterExpression, WILDCARD_MESSAGE, wildcardMessage } from "./expression";
import { canonicalPath, parsePath, wildcardForm } from "./path";
import { normaliseRows, splitInValues, withValueType } from "./rows";
import { suggestionSources, suggestionsFor } from "./suggestions";

const s = (value: string) => ({ type: "string" as const, value });
const n = (value: string) => ({ type: "number" as const, value });
const b = (value: string) => ({ type: "boolean" as const, value });
const row = (attribute: string, operator: FilterCondition["operator"], extra: Partial<FilterCondition> = {}): FilterCondition => ({
  attribute,
  operator,
  value: s(""),
  enabled: true,
  ...extra,
});

describe("path parser", () => {
  it.each([
    ["a.b", [{ kind: "name", name: "a" }, { kind: "name", name: "b" }], true],
    ["items[2].name", [{ kind: "name", name: "items" }, { kind: "index", index: "2" }, { kind: "name", name: "name" }], true],
    ["list[].x", [{ kind: "name", name: "list" }, { kind: "wildcard" }, { kind: "name", name: "x" }], true],
    ["a[", [{ kind: "name", name: "a" }], false],
    ["a[1", [{ kind: "name", name: "a" }, { kind: "index", index: "1" }], false],
    ["a[x]", [{ kind: "name", name: "a" }], false],
    ["[]", [{ kind: "wildcard" }], true],
  ])("%s", (text, elements, complete) => {
    expect(parsePath(text)).toEqual({ elements, complete });
  });

  it.each([
    ["a.b", true],
    [" items[2].name ", true],
    ["list[]", true],
    ["a[", false],
    ["a[1", false],
    ["a[x]", false],
    ["[]", false],
    ["[0].a", false],
    ["a..b", false],
    ["a.", false],
    [".a", false],
    ["a[0]b", false],
  ])("canonical %j: %s", (text, canonical) => {
    expect(canonicalPath(text) !== null).toBe(canonical);
  });

  it("writes every index as a wildcard, an open one as an open bracket", () => {
    expect(wildcardForm("a[10].b[2]")).toBe("a[].b[]");
    expect(wildcardForm("list[3")).toBe("list[");
  });
});

describe("filter expression", () => {
  it("numbers names per kept row and segment", () => {
    expect(
      buildFilterExpression([
        row("a.b", "equals", { value: s("x") }),
        row("skipped", "equals", { value: s("y"), enabled: false }),
        row("  ", "equals", { value: s("z") }),
        row("c", "exists"),
      ]),
    ).toEqual({
      expression: "#attr0_0.#attr0_1 = :val0 AND attribute_exists(#attr1)",
      expressionAttributeNames: { "#attr0_0": "a", "#attr0_1": "b", "#attr1": "c" },
      expressionAttributeValues: { ":val0": s("x") },
    });
  });

  it.each<[string, FilterCondition, string | undefined, Record<string, unknown>?]>([
    ["list index after its name", row("items[2].name", "equals", { value: s("v") }), "#attr0_0[2].#attr0_1 = :val0"],
    ["one name with an index keeps the index", row("tags[0]", "equals", { value: s("v") }), "#attr0_0[0] = :val0"],
    ["size of a string text", row("l", "size", { value: s(" 3 ") }), "size(#attr0) = :val0", { ":val0": n("3") }],
    ["size of a non-number", row("l", "size", { value: s("abc") }), undefined],
    ["size of a number type that is not numeric", row("l", "size", { value: n("abc") }), undefined],
    ["in", row("c", "in", { values: splitInValues("a, ,b", "string") }), "#attr0 IN (:val0_0, :val0_1)", { ":val0_0": s("a"), ":val0_1": s("b") }],
    ["in without items", row("c", "in", { values: [] }), undefined],
    ["between", row("n", "between", { value: n("1"), value2: n("5") }), "#attr0 BETWEEN :val0 AND :val0b", { ":val0": n("1"), ":val0b": n("5") }],
    ["between without end", row("n", "between", { value: n("1"), value2: n("") }), undefined],
    ["boolean equals", row("f", "equals", { value: b("true") }), "#attr0 = :val0", { ":val0": b("true") }],
    ["boolean not equals", row("f", "not_equals", { value: b("false") }), "#attr0 <> :val0"],
    ["boolean ordered", row("f", "less_than", { value: b("true") }), undefined],
    ["boolean contains", row("f", "contains", { value: b("true") }), undefined],
    ["boolean in", row("f", "in", { values: [b("true")] }), undefined],
    ["contains a number", row("f", "contains", { value: n("1") }), undefined],
    ["begins_with", row("f", "begins_with", { value: s("ab") }), "begins_with(#attr0, :val0)"],
    ["not exists", row("f", "not_exists"), "attribute_not_exists(#attr0)"],
    ["empty comparison value", row("f", "greater_than", { value: n("") }), undefined],
    ["38 digits stay as typed", row("k", "greater_than_equals", { value: n("12345678901234567890123456789012345678") }), "#attr0 >= :val0", { ":val0": n("12345678901234567890123456789012345678") }],
    ["non-canonical path as typed", row("a..b", "exists"), "attribute_exists(a..b)"],
    ["a name that looks like syntax is a placeholder", row("x) OR (y", "exists"), "attribute_exists(#attr0)"],
  ])("%s", (_name, condition, expression, values) => {
    const built = buildFilterExpression([condition]);
    expect(built?.expression).toBe(expression);
    if (values) expect(built?.expressionAttributeValues).toEqual(values);
  });

  it("shows the wildcard message only for an enabled row holding []", () => {
    expect(wildcardMessage([row(" list[].a ", "exists")])).toBe(WILDCARD_MESSAGE);
    expect(wildcardMessage([row("list[].a", "exists", { enabled: false })])).toBeNull();
    expect(wildcardMessage([row("list[0].a", "exists")])).toBeNull();
  });
});

describe("row normalisation", () => {
  it("types every value and puts booleans on a boolean operator", () => {
    const rows: FilterCondition[] = [
      { attribute: "a", operator: "in", values: [{ value: "x" } as never] },
      { attribute: "b", operator: "greater_than", value: b("yes"), value2: s("1"), values: [s("2")] },
    ];
    expect(normaliseRows(rows)).toEqual([
      { attribute: "a", operator: "in", value: s(""), values: [s("x")] },
      { attribute: "b", operator: "equals", value: b("true") },
    ]);
  });

  it("hands back the same rows when nothing changes", () => {
    const rows = [row("a", "equals", { value: s("x") })];
    expect(normaliseRows(rows)).toBe(rows);
  });

  it("keeps an operator the new type allows, else equals", () => {
    expect(withValueType(row("a", "not_equals", { value: s("false") }), "boolean")).toMatchObject({ operator: "not_equals", value: b("false") });
    expect(withValueType(row("a", "between", { value: s("1"), value2: s("2") }), "boolean")).toEqual(
      expect.not.objectContaining({ value2: expect.anything() }),
    );
    expect(withValueType(row("a", "contains", { value: s("x") }), "boolean").operator).toBe("equals");
  });
});

describe("suggestions", () => {
  const schema: TableSchema = {
    pk: { name: "pk", kind: "S" },
    sk: { name: "sk", kind: "S" },
    indexes: [{ name: "byUser", pk: { name: "user", kind: "S" }, sk: null }],
  };

  it("fills the typed list indexes into learned wildcard paths", () => {
    const labels = suggestionsFor(["list[].name"], "list[3").map((entry) => entry.label);
    expect(labels).toEqual(["list[3].name"]);
    expect(suggestionsFor(["list[].name", "m[][]"], "").map((entry) => entry.label)).toEqual(["list[0].name", "m[0][0]"]);
  });

  it("offers a prefix before the paths that extend it", () => {
    const labels = suggestionsFor(["a.b.c", "x", "a.b", "a", "ab"], "").map((entry) => entry.label);
    expect(labels).toEqual(["a", "a.b", "a.b.c", "x", "ab"]);
  });

  it("filters by what is typed, ignoring case", () => {
    expect(suggestionsFor(["Name", "other", "nested.name"], " NAME ").map((entry) => entry.label)).toEqual(["Name", "nested.name"]);
  });

  it("lists learned paths, then key names once, without the chosen key's names", () => {
    expect(suggestionSources(["pk", "data.x"], schema)).toEqual(["pk", "data.x", "sk", "user"]);
    expect(suggestionSources(["data.x"], schema, "base-table")).toEqual(["data.x", "user"]);
    expect(suggestionSources(["data.x"], schema, "byUser")).toEqual(["data.x", "pk", "sk"]);
  });
});
