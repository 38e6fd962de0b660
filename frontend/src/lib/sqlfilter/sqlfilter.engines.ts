// The filter builder's SQL on real engines: the Athena rules on DuckDB
// (standing in for Athena's syntax), the DSQL rules on PostgreSQL 15 with
// their $n parameters and inline. Each generated WHERE clause must select
// the rows its hand-written equivalent selects.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";

import { buildAthenaSql } from "./athena";
import { buildDsqlSql, dsqlTablePredicate, flatAndConditions } from "./dsql";
import type { ConditionNode, FilterNode, FilterOperator } from "./types";

const scratch = mkdtempSync(join(tmpdir(), "sqlfilter-engines-"));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

let serial = 0;
function c(column: string, operator: FilterOperator, valueType: string, value = "", more: Partial<ConditionNode> = {}): ConditionNode {
  serial += 1;
  return { kind: "condition", id: `c${serial}`, column, operator, valueType, value, value2: "", values: [], ...more };
}
const and = (...conditions: FilterNode[]): FilterNode => ({ kind: "group", id: `g${++serial}`, operator: "and", conditions });
const or = (...conditions: FilterNode[]): FilterNode => ({ kind: "group", id: `g${++serial}`, operator: "or", conditions });
const not = (child: FilterNode): FilterNode => ({ kind: "not", id: `n${++serial}`, child });
const binary = (operator: "and" | "or", left: FilterNode, right: FilterNode): FilterNode => ({ kind: "binary", id: `b${++serial}`, operator, left, right });

// id, n, s, d, ts, flag, we"ird
const ROWS: [number, string, string, string, string, string, string][] = [
  [1, "5", "'50%'", "'2024-01-01'", "'2024-01-01 10:00:00'", "true", "'x'"],
  [2, "-2.5", "'a_b'", "'2024-02-29'", "'2024-02-29 23:59:59.5'", "false", "'it''s'"],
  [3, "NULL", "'it''s'", "NULL", "NULL", "NULL", "NULL"],
  [4, "100", "'back\\slash'", "'2023-12-31'", "'2023-12-31 00:00:00'", "true", "''"],
  [5, "0", "''", "'2024-06-15'", "'2024-06-15 12:30:00'", "false", "'Apple'"],
  [6, "7", "'Apple'", "'2024-01-02'", "'2024-01-01 09:59:59'", "NULL", "'apple'"],
  [7, "42", "'apple pie'", "'2024-01-01'", "'2024-01-01 10:00:00.000001'", "true", "NULL"],
];
const rowValues = (extra: (id: number) => string) =>
  ROWS.map(([id, n, s, d, ts, flag, weird]) => `(${id}, ${n}, ${s}, CAST(${d} AS DATE), CAST(${ts} AS TIMESTAMP), ${flag}, ${weird}, ${extra(id)})`).join(",\n");

// Conditions written by the rules, beside a WHERE written by hand.
const COMMON: [string, FilterNode, string][] = [
  ["number equals", c("n", "equals", "number", "5"), "n = 5"],
  ["number not equals", c("n", "not_equals", "number", "5"), "n <> 5"],
  ["number between", c("n", "between", "number", "-3", { value2: " 5 " }), "n >= -3 AND n <= 5"],
  ["number not between", c("n", "not_between", "number", "0", { value2: "10" }), "n < 0 OR n > 10"],
  ["number not in", c("n", "not_in", "number", "", { values: ["5", "0"] }), "n <> 5 AND n <> 0"],
  ["number is null", c("n", "is_null", "number"), "n IS NULL"],
  ["number distinct", c("n", "is_distinct_from", "number", "5"), "n IS NULL OR n <> 5"],
  ["text contains %", c("s", "contains_text", "string", "%"), "strpos(s, '%') > 0"],
  ["text contains _", c("s", "contains_text", "string", "_"), "strpos(s, '_') > 0"],
  ["text contains backslash", c("s", "contains_text", "string", "\\"), "strpos(s, chr(92)) > 0"],
  ["text not contains", c("s", "not_contains_text", "string", "pp"), "strpos(s, 'pp') = 0"],
  ["text starts with quote", c("s", "starts_with", "string", "it'"), "strpos(s, 'it''') = 1"],
  ["text ends with", c("s", "ends_with", "string", "pie"), "right(s, 3) = 'pie'"],
  ["text equals empty", c("s", "equals", "string", ""), "s = ''"],
  ["text in", c("s", "in", "string", "", { values: ["Apple", "it's"] }), "s = 'Apple' OR s = 'it''s'"],
  ["text regex", c("s", "matches_regex", "string", "^[Aa]pple$"), "s = 'Apple'"],
  ["date after", c("d", "greater_than", "date", "2024-01-01"), "d > CAST('2024-01-01' AS DATE)"],
  ["timestamp before", c("ts", "less_than", "timestamp", "2024-01-01T10:00:00"), "ts < CAST('2024-01-01 10:00:00' AS TIMESTAMP)"],
  ["timestamp fraction", c("ts", "greater_than", "timestamp", "2024-01-01 10:00:00"), "ts > CAST('2024-01-01 10:00:00' AS TIMESTAMP)"],
  ["boolean", c("flag", "equals", "boolean", "TRUE"), "flag"],
  ["boolean not distinct", c("flag", "is_not_distinct_from", "boolean", "false"), "flag IS NOT NULL AND NOT flag"],
  ["quoted column", c('we"ird', "equals", "string", "it's"), "id = 2"],
  ["disabled condition", and(c("n", "equals", "number", "5", { enabled: false }), c("s", "equals", "string", "Apple")), "s = 'Apple'"],
  [
    "nested groups",
    binary("and", or(c("n", "greater_than", "number", "6"), c("s", "equals", "string", "a_b")), not(and(c("flag", "equals", "boolean", "true")))),
    "((n > 6) OR (s = 'a_b')) AND NOT (flag)",
  ],
];

const idsOf = (text: string) => text.trim();

describe("Athena rules on DuckDB", () => {
  const runner = process.env.CORVABEL_DUCKDB_ROWS;
  it.skipIf(!runner)("selects the rows of the hand-written WHERE", () => {
    const cases: [string, FilterNode, string][] = [
      ...COMMON,
      ["array contains", c("tags", "array_contains", "array", "b"), "id IN (1, 2)"],
      ["timestamp in UTC", c("ts", "less_than_or_equals", "timestamp", "2024-01-01T10:00Z"), "ts <= CAST('2024-01-01 10:00:00' AS TIMESTAMP)"],
      ["text not regex", c("s", "not_matches_regex", "string", "pp"), "strpos(s, 'pp') = 0"],
    ];
    const setup = [
      // Athena's function, as DuckDB spells it.
      "CREATE MACRO regexp_like(s, p) AS regexp_matches(s, p);",
      `CREATE TABLE events (id BIGINT, n DOUBLE, s VARCHAR, d DATE, ts TIMESTAMP, flag BOOLEAN, "we""ird" VARCHAR, tags VARCHAR[]);`,
      `INSERT INTO events VALUES ${rowValues((id) => (id === 1 ? "['a', 'b']" : id === 2 ? "['b']" : id === 3 ? "NULL" : "['c']"))};`,
    ].join("\n");
    const queries: string[] = [];
    for (const [, where, hand] of cases) {
      const built = buildAthenaSql({ columns: ["id"], where, sort: { column: "id", direction: "asc" } }, "events");
      expect(built.errors).toEqual([]);
      queries.push(built.sql, `SELECT id FROM events WHERE ${hand} ORDER BY id`);
    }
    const script = join(scratch, "duckdb.sql");
    writeFileSync(script, [setup, ...queries].join("\n--;;\n"));
    const lines = execFileSync(runner!, [script], { encoding: "utf8" }).split("\n");
    cases.forEach(([name], i) => {
      const generated = lines[2 * i]!;
      expect(generated, `${name}: ${queries[2 * i]}`).not.toMatch(/^ERROR/);
      expect([name, idsOf(generated)]).toEqual([name, idsOf(lines[2 * i + 1]!)]);
    });
  });
});

describe("DSQL rules on PostgreSQL 15", () => {
  const dir = process.env.CORVABEL_PG_TEST_DIR;
  const envFile = dir ? join(dir, "connection.env") : "";
  it.skipIf(!dir || !existsSync(envFile))("selects the rows of the hand-written WHERE, with parameters and inline", () => {
    const env = Object.fromEntries(
      readFileSync(envFile, "utf8")
        .split("\n")
        .filter((line) => line.includes("="))
        .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
    );
    const schema = `Filter "Test" ${process.pid}`;
    const q = (name: string) => `"${name.replaceAll('"', '""')}"`;
    const table = `${q(schema)}.${q("things")}`;
    const cases: [string, FilterNode, string][] = [
      ...COMMON.map(([name, where, hand]) => [name, where, hand] as [string, FilterNode, string]),
      ["json contains", c("doc", "json_contains", "jsonb", '{"k": "v"}'), "doc->>'k' = 'v'"],
      ["json has key", c("doc", "json_has_key", "jsonb", "arr"), "id = 4"],
      ["json key equals", c("doc", "json_path_equals", "jsonb", "k", { value2: "w" }), "id = 2"],
      ["json text column contains", c("raw", "json_contains", "json", '{"n": 1}'), "id = 1"],
      ["uuid in", c("uid", "in", "uuid", "", { values: ["{00000000000000000000000000000001}", "00000000-0000-0000-0000-000000000005"] }), "id IN (1, 5)"],
      ["ilike", c("s", "ilike", "string", "apple%"), "lower(s) LIKE 'apple%'"],
      ["like as typed", c("s", "like", "string", "a_b"), "s = 'a_b'"],
      ["text after", c("s", "greater_than_or_equals", "string", "apple"), "s >= 'apple'"],
      ["numeric NaN", c("n", "not_equals", "number", "NaN"), "n IS NOT NULL"],
      ["text not regex", c("s", "not_matches_regex", "string", "pp"), "strpos(s, 'pp') = 0"],
    ];
    const lines: string[] = [
      "SET client_min_messages = warning;",
      `DROP SCHEMA IF EXISTS ${q(schema)} CASCADE;`,
      `CREATE SCHEMA ${q(schema)};`,
      `CREATE TABLE ${table} (id bigint, n numeric, s text, d date, ts timestamp, flag boolean, "we""ird" text, doc jsonb, raw json, uid uuid);`,
      `INSERT INTO ${table} VALUES ${rowValues((id) => {
        const doc = { 1: '{"k": "v", "n": 1}', 2: '{"k": "w"}', 4: '{"arr": [1, 2]}', 5: '{"k": "v"}' }[id];
        return `${doc ? `'${doc}'` : "NULL"}, ${doc ? `'${doc}'` : "NULL"}, ${id === 3 ? "NULL" : `'00000000-0000-0000-0000-00000000000${id}'`}`;
      })};`,
    ];
    const literal = (text: string) => `'${text.replaceAll("'", "''")}'`;
    cases.forEach(([name, where, hand], i) => {
      const predicate = dsqlTablePredicate(where, ["id", "n", "s", "d", "ts", "flag", 'we"ird', "doc", "raw", "uid"]);
      expect(predicate.errors, name).toEqual([]);
      const inline = buildDsqlSql({ columns: ["id"], where, sort: { column: "id", direction: "asc" } }, { schema, table: "things" });
      expect(inline.errors, name).toEqual([]);
      // The table view reads with a flat AND list only; other trees are for SQL mode.
      if (flatAndConditions(where)) {
        lines.push(
          `\\echo '#${i} params'`,
          `PREPARE p${i} AS SELECT id FROM ${table} WHERE ${predicate.predicate} ORDER BY id;`,
          predicate.params.length > 0 ? `EXECUTE p${i}(${predicate.params.map(literal).join(", ")});` : `EXECUTE p${i};`,
        );
      } else {
        expect(predicate.predicate, name).toBeNull();
      }
      lines.push(
        `\\echo '#${i} inline'`,
        `${inline.sql};`,
        `\\echo '#${i} hand'`,
        `SELECT id FROM ${table} WHERE ${hand} ORDER BY id;`,
      );
    });
    lines.push(`DROP SCHEMA ${q(schema)} CASCADE;`);
    const script = join(scratch, "pg.sql");
    writeFileSync(script, lines.join("\n"));
    const psql = existsSync("/usr/lib/postgresql/15/bin/psql") ? "/usr/lib/postgresql/15/bin/psql" : "psql";
    const out = execFileSync(psql, ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", env.PG_SOCKET_DIR!, "-p", env.PGPORT!, "-U", "postgres", "-d", "postgres", "-f", script], {
      encoding: "utf8",
    });
    const sections = new Map<string, string>();
    let current = "";
    for (const line of out.split("\n")) {
      if (line.startsWith("#")) {
        current = line;
        sections.set(current, "");
      } else if (line !== "") sections.set(current, `${sections.get(current)}${sections.get(current) ? "," : ""}${line}`);
    }
    cases.forEach(([name], i) => {
      const hand = sections.get(`#${i} hand`);
      if (sections.has(`#${i} params`)) expect([name, sections.get(`#${i} params`)]).toEqual([name, hand]);
      expect([name, sections.get(`#${i} inline`)]).toEqual([name, hand]);
    });
  });
});
