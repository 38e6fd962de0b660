import { describe, expect, it } from "vitest";
import { chainTree, groupChain, normalizeFilter } from "./tree";
import { cond, group } from "./testTrees";
import type { FilterNode, GroupNode } from "./types";

describe("stored filters", () => {
  const empty = { columns: [], where: null, sort: null };

  it.each([
    ["not an object", "x"],
    ["columns not a list", { columns: "a" }],
    ["a column not a text", { columns: [1] }],
    ["an unknown node kind", { columns: [], where: { kind: "leaf", id: "x" } }],
    ["a group with a bad operator", { columns: [], where: { kind: "group", id: "g", operator: "xor", conditions: [] } }],
    ["a binary without a side", { columns: [], where: { kind: "binary", id: "b", operator: "and", left: null } }],
    ["a condition with list values not texts", { columns: [], where: { kind: "condition", id: "c", column: "a", operator: "in", valueType: "number", value: "", value2: "", values: [1] } }],
  ])("replaces %s by the empty filter", (_name, stored) => {
    expect(normalizeFilter(stored)).toEqual(empty);
  });

  it("keeps a well-formed filter and reads the sort direction in any case", () => {
    const where = group("or", cond("a", "equals", "number", "1", { enabled: false }), { kind: "not", id: "n", child: cond("b", "is_null", "unknown") });
    expect(normalizeFilter({ columns: ["a"], where, sort: { column: "a", direction: "DESC" } })).toEqual({
      columns: ["a"],
      where,
      sort: { column: "a", direction: "desc" },
    });
  });
});

describe("chains of groups", () => {
  it("reads a left-leaning chain and writes it back", () => {
    const a = group("and", cond("a", "equals", "number", "1")) as GroupNode;
    const b = group("or", cond("b", "equals", "number", "2"), cond("c", "equals", "number", "3")) as GroupNode;
    const c = group("and", cond("d", "is_null", "unknown")) as GroupNode;
    let n = 0;
    const tree = chainTree([a, b, c], ["or", "and"], () => `b${++n}`);
    expect(groupChain(tree)).toEqual({ groups: [a, b, c], connectors: ["or", "and"] });
  });

  it.each([
    ["a not node", { kind: "not", id: "n", child: cond("a", "is_null", "unknown") }],
    ["a group holding a group", group("and", group("or", cond("a", "is_null", "unknown")))],
    ["a right-leaning chain", { kind: "binary", id: "b", operator: "and", left: group("and"), right: { kind: "binary", id: "b2", operator: "or", left: group("and"), right: group("and") } }],
  ] as [string, FilterNode][])("refuses %s", (_name, tree) => {
    expect(groupChain(tree)).toBeUndefined();
  });
});
