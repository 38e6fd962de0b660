// Build → parse → build over generated condition trees: the tree read back
// from the SQL means the same as the one written (same conditions, same
// AND/OR structure once nested groups of one operator are flattened).
import { describe, expect, it } from "vitest";
import { athenaConditionSql, athenaOperators, buildAthenaSql, parseAthenaSql } from "./athena";
import { buildDsqlSql, dsqlConditionSql, dsqlOperators, inlinePlacement, parseDsqlSql } from "./dsql";
import { cond, random } from "./testTrees";
import type { ConditionNode, FilterNode, FilterOperator, FilterParams } from "./types";

type Shape = string | { not: Shape } | { op: "and" | "or"; items: Shape[] };

// The meaning of a tree: conditions as their SQL, same-operator nesting flattened.
function shape(node: FilterNode | null, leaf: (c: ConditionNode) => string): Shape | null {
  if (!node) return null;
  switch (node.kind) {
    case "condition":
      return node.enabled === false || node.column === "" || node.operator === "" ? null : leaf(node);
    case "not": {
      const child = shape(node.child, leaf);
      return child === null ? null : { not: child };
    }
    default: {
      const children = node.kind === "group" ? node.conditions : [node.left, node.right];
      const items: Shape[] = [];
      for (const child of children) {
        const s = shape(child, leaf);
        if (s === null) continue;
        if (typeof s === "object" && "op" in s && s.op === node.operator) items.push(...s.items);
        else items.push(s);
      }
      if (items.length === 0) return null;
      return items.length === 1 ? items[0]! : { op: node.operator, items };
    }
  }
}

type Pick = <T>(items: readonly T[]) => T;

function generator(seed: number) {
  const next = random(seed);
  const pick: Pick = (items) => items[Math.floor(next() * items.length)]!;
  const text = (alphabet: string, max: number) => {
    let out = "";
    const length = Math.floor(next() * (max + 1));
    for (let i = 0; i < length; i += 1) out += pick([...alphabet]);
    return out;
  };
  return { next, pick, text };
}

function tree(
  g: ReturnType<typeof generator>,
  depth: number,
  leaf: () => ConditionNode,
  ids: { n: number },
): FilterNode {
  const roll = g.next();
  if (depth <= 0 || roll < 0.35) return leaf();
  ids.n += 1;
  if (roll < 0.45) return { kind: "not", id: `n${ids.n}`, child: tree(g, depth - 1, leaf, ids) };
  const operator = g.pick(["and", "or"] as const);
  if (roll < 0.6) return { kind: "binary", id: `b${ids.n}`, operator, left: tree(g, depth - 1, leaf, ids), right: tree(g, depth - 1, leaf, ids) };
  const count = 1 + Math.floor(g.next() * 4);
  return { kind: "group", id: `g${ids.n}`, operator, conditions: Array.from({ length: count }, () => tree(g, depth - 1, leaf, ids)) };
}

// Texts free of what the Athena conversion refuses outright (keywords,
// "+" beside a word, "->", "[" before a quote or digit).
const SAFE_TEXT = "abxyz '%_\\\"é-";

const ATHENA_COLUMNS = [
  { name: "n", dataType: "bigint", type: "number" },
  { name: "d", dataType: "date", type: "date" },
  { name: "ts", dataType: "timestamp", type: "timestamp" },
  { name: "flag", dataType: "boolean", type: "boolean" },
  { name: "tags", dataType: "array<string>", type: "array" },
  { name: "s", dataType: "varchar", type: "string" },
  { name: "Mixed Case", dataType: "string", type: "string" },
  { name: 'q"uote', dataType: "", type: "unknown" },
];

function athenaValue(g: ReturnType<typeof generator>, type: string): string {
  switch (type) {
    case "number":
      return g.pick(["0", "42", "-7", "3.25", ".5", "-1.5e3", "2E-3"]);
    case "date":
      return g.pick(["2024-02-29", "1999-12-31", "2000-01-01"]);
    case "timestamp":
      return g.pick(["2024-01-02 03:04:05.123", "2024-01-02T03:04Z", "2023-06-30 23:59:59"]);
    case "boolean":
      return g.pick(["true", "FALSE", "True"]);
    case "array":
      return `v${g.text(SAFE_TEXT, 4)}`;
    default:
      return g.text(SAFE_TEXT, 6);
  }
}

function athenaLeaf(g: ReturnType<typeof generator>): ConditionNode {
  const column = g.pick(ATHENA_COLUMNS);
  const operator = g.pick(athenaOperators(column.type)) as FilterOperator;
  const value = athenaValue(g, column.type);
  const nonEmpty = () => {
    const v = athenaValue(g, column.type);
    return v.trim() === "" ? "k" : v;
  };
  return cond(column.name, operator, column.type, value, {
    value2: athenaValue(g, column.type),
    values: Array.from({ length: 1 + Math.floor(g.next() * 3) }, nonEmpty),
    ...(g.next() < 0.05 ? { enabled: false } : {}),
  });
}

const DSQL_COLUMNS = [
  { name: "id", typeName: "integer", type: "number" },
  { name: "price", typeName: "numeric", type: "number" },
  { name: "name", typeName: "text", type: "string" },
  { name: "Mixed", typeName: "character varying", type: "string" },
  { name: "active", typeName: "boolean", type: "boolean" },
  { name: "uid", typeName: "uuid", type: "uuid" },
  { name: "doc", typeName: "jsonb", type: "jsonb" },
  { name: "raw", typeName: "json", type: "json" },
  { name: "day", typeName: "date", type: "date" },
  { name: "at", typeName: "time", type: "time" },
  { name: "ts", typeName: "timestamp", type: "timestamp" },
  { name: "tstz", typeName: "timestamptz", type: "timestamptz" },
  { name: "addr", typeName: "inet", type: "other" },
];

function dsqlValue(g: ReturnType<typeof generator>, type: string, operator: string): string {
  if (operator === "json_has_key" || operator === "json_path_equals") return `k${g.text(SAFE_TEXT, 3)}`;
  switch (type) {
    case "number":
      return g.pick(["0", "42", "-7", "3.25", "1e3", "NaN", "-Infinity"]);
    case "boolean":
      return g.pick(["true", "FALSE"]);
    case "uuid":
      return g.pick(["0f8fad5b-d9cb-469f-a165-70867728950e", "{0F8FAD5BD9CB469FA16570867728950E}"]);
    case "json":
    case "jsonb":
      return g.pick(['{"a": 1}', '["x", "it\'s"]', "1", '"s"', "null"]);
    case "date":
      return g.pick(["2024-02-29", "infinity", "-infinity"]);
    case "time":
      return g.pick(["10:00", "23:59:59.5"]);
    case "timestamp":
      return g.pick(["2024-01-02 03:04:05", "2024-01-02T03:04", "infinity"]);
    case "timestamptz":
      return g.pick(["2024-01-02 03:04:05+02", "2024-01-02T03:04Z", "2024-01-02"]);
    case "other":
      return g.pick(["10.0.0.1", "::1"]);
    default:
      return g.text(SAFE_TEXT + "()=;", 6);
  }
}

function dsqlLeaf(g: ReturnType<typeof generator>): ConditionNode {
  const column = g.pick(DSQL_COLUMNS);
  const operator = g.pick(dsqlOperators(column.type)) as FilterOperator;
  const value = () => {
    const v = dsqlValue(g, column.type, operator);
    return v.trim() === "" ? "k" : v;
  };
  const first = operator === "between" || operator === "not_between" ? value() : dsqlValue(g, column.type, operator);
  return cond(column.name, operator, column.type, first, {
    value2: value(),
    values: Array.from({ length: 1 + Math.floor(g.next() * 3) }, value),
    ...(g.next() < 0.05 ? { enabled: false } : {}),
  });
}

describe("build → parse round trip", () => {
  it("keeps the meaning of 3,000 generated Athena filters", () => {
    const g = generator(20261219);
    const leaf = (c: ConditionNode) => athenaConditionSql(c).sql;
    for (let i = 0; i < 3000; i += 1) {
      const filter: FilterParams = {
        columns: g.next() < 0.5 ? [] : [g.pick(ATHENA_COLUMNS).name, g.pick(ATHENA_COLUMNS).name],
        where: g.next() < 0.05 ? null : tree(g, 3, () => athenaLeaf(g), { n: 0 }),
        sort: g.next() < 0.5 ? null : { column: g.pick(ATHENA_COLUMNS).name, direction: g.pick(["asc", "desc"] as const) },
      };
      const built = buildAthenaSql(filter, "my table");
      expect(built.errors, built.sql).toEqual([]);
      const parsed = parseAthenaSql(built.sql, { tableName: "my table", columns: ATHENA_COLUMNS });
      if (!parsed.ok) throw new Error(`${parsed.reason}\n${built.sql}`);
      expect(shape(parsed.filter.where, leaf), built.sql).toEqual(shape(filter.where, leaf));
      expect(parsed.filter.columns).toEqual([...new Set(filter.columns)]);
      expect(parsed.filter.sort).toEqual(filter.sort);
      // What the parse gives is written again to the same meaning.
      const again = parseAthenaSql(buildAthenaSql(parsed.filter, "my table").sql, { tableName: "my table", columns: ATHENA_COLUMNS });
      expect(again.ok && shape(again.filter.where, leaf)).toEqual(shape(filter.where, leaf));
    }
  });

  it("keeps the meaning of 3,000 generated DSQL filters", () => {
    const g = generator(19122026);
    const leaf = (c: ConditionNode) => dsqlConditionSql(c, inlinePlacement).sql;
    const target = { schema: "Sales", table: "orders" };
    const ctx = { ...target, columns: DSQL_COLUMNS.map((c) => ({ name: c.name, valueType: c.type, typeName: c.typeName })) };
    for (let i = 0; i < 3000; i += 1) {
      const filter: FilterParams = {
        columns: [],
        where: g.next() < 0.05 ? null : tree(g, 3, () => dsqlLeaf(g), { n: 0 }),
        sort: g.next() < 0.5 ? null : { column: g.pick(DSQL_COLUMNS).name, direction: g.pick(["asc", "desc"] as const) },
      };
      const built = buildDsqlSql(filter, target);
      expect(built.errors, built.sql).toEqual([]);
      const parsed = parseDsqlSql(built.sql, ctx);
      if (!parsed.ok) throw new Error(`${parsed.reason}\n${built.sql}`);
      expect(shape(parsed.filter.where, leaf), built.sql).toEqual(shape(filter.where, leaf));
      expect(parsed.filter.sort).toEqual(filter.sort);
      const again = parseDsqlSql(buildDsqlSql(parsed.filter, target).sql, ctx);
      expect(again.ok && shape(again.filter.where, leaf)).toEqual(shape(filter.where, leaf));
    }
  });
});
