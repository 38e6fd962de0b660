// @vitest-environment node
// SQL filter builder benchmark (not a test), in Node: a filter of 200
// conditions of mixed operators and types read back from its SQL and written
// again, for each rule set, beside node-sql-parser parsing and writing the
// same SQL (Trino's grammar for the Athena text, PostgreSQL's for the DSQL
// one). The Athena filter is 20 groups of 10 chained by AND; the DSQL one is
// the table view's flat AND list (node-sql-parser's PostgreSQL grammar takes
// time exponential in the nesting depth: about 180 ms at 12 levels, so the
// 20-level chain would not finish). No LIKE conditions: their ESCAPE '\' literal is one
// node-sql-parser cannot read (it takes the backslash as an escape), and no
// IS DISTINCT FROM, which its grammars lack.
//   npx vitest bench --run --project unit bench/sqlfilter.bench.ts
import { Parser } from "node-sql-parser";
import { bench, describe } from "vitest";

import { buildAthenaSql, buildDsqlSql, parseAthenaSql, parseDsqlSql, type ConditionNode, type FilterNode, type FilterParams } from "../src/lib/sqlfilter";

const shapes: [string, ConditionNode["operator"], string, string, Partial<ConditionNode>][] = [
  ["n", "equals", "number", "42", {}],
  ["n", "between", "number", "1", { value2: "99.5" }],
  ["n", "in", "number", "", { values: ["1", "2", "3"] }],
  ["s", "matches_regex", "string", "^a.*z$", {}],
  ["s", "in", "string", "", { values: ["it's", "b"] }],
  ["s", "not_equals", "string", "x", {}],
  ["d", "greater_than", "date", "2024-02-29", {}],
  ["flag", "equals", "boolean", "true", {}],
  ["s", "is_not_null", "string", "", {}],
  ["n", "less_than_or_equals", "number", "-7", {}],
];

function filter(flat = false): FilterParams {
  let n = 0;
  const groups: FilterNode[] = Array.from({ length: 20 }, (_, g) => ({
    kind: "group",
    id: `g${g}`,
    operator: g % 2 === 0 ? "and" : "or",
    conditions: shapes.map(([column, operator, valueType, value, more]) => ({
      kind: "condition",
      id: `c${++n}`,
      column: `${column}${g}`,
      operator,
      valueType,
      value,
      value2: "",
      values: [],
      ...more,
    })),
  }));
  if (flat) {
    const conditions = groups.flatMap((g) => (g.kind === "group" ? g.conditions : []));
    return { columns: [], where: { kind: "group", id: "g", operator: "and", conditions }, sort: { column: "n0", direction: "desc" } };
  }
  let where: FilterNode = groups[0]!;
  for (const group of groups.slice(1)) where = { kind: "binary", id: `b${group.id}`, operator: "and", left: where, right: group };
  return { columns: ["n0", "s0"], where, sort: { column: "n0", direction: "desc" } };
}

const athenaSql = buildAthenaSql(filter(), "events").sql;
const dsqlSql = buildDsqlSql(filter(true), { schema: "public", table: "events" }).sql;
const parser = new Parser();

describe("200-condition filter, Athena text", () => {
  bench("parse and rebuild (filter builder)", () => {
    const parsed = parseAthenaSql(athenaSql, { tableName: "events" });
    if (!parsed.ok) throw new Error(parsed.reason);
    buildAthenaSql(parsed.filter, "events");
  });
  bench("astify and sqlify (node-sql-parser, Trino)", () => {
    const ast = parser.astify(athenaSql, { database: "Trino" });
    parser.sqlify(ast, { database: "Trino" });
  });
});

describe("200-condition filter, DSQL text", () => {
  bench("parse and rebuild (filter builder)", () => {
    const parsed = parseDsqlSql(dsqlSql, { schema: "public", table: "events" });
    if (!parsed.ok) throw new Error(parsed.reason);
    buildDsqlSql(parsed.filter, { schema: "public", table: "events" });
  });
  bench("astify and sqlify (node-sql-parser, PostgreSQL)", () => {
    const ast = parser.astify(dsqlSql, { database: "PostgresQL" });
    parser.sqlify(ast, { database: "PostgresQL" });
  });
});
