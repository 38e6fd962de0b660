import { describe, expect, it } from "vitest";
import { athenaConditionSql, athenaValueType, buildAthenaSql, parseAthenaSql } from "./athena";
import { cond, group } from "./testTrees";
import type { FilterParams } from "./types";

const sqlOf = (c: ReturnType<typeof cond>) => athenaConditionSql(c);

describe("Athena condition SQL", () => {
  it.each([
    [cond("n", "equals", "number", " 5 "), `"n" = 5`],
    [cond("n", "not_equals", "number", "-1.5e3"), `"n" <> -1.5e3`],
    [cond("n", "between", "number", "1", { value2: "9" }), `"n" BETWEEN 1 AND 9`],
    [cond("n", "not_in", "number", "", { values: ["1", "2"] }), `"n" NOT IN (1, 2)`],
    [cond("b", "equals", "boolean", "True"), `"b" = TRUE`],
    [cond("d", "greater_than_or_equals", "date", "2024-02-29"), `"d" >= DATE '2024-02-29'`],
    [cond("t", "less_than", "timestamp", "2024-01-02T03:04:05.123Z"), `"t" < TIMESTAMP '2024-01-02 03:04:05.123'`],
    [cond("s", "equals", "string", ""), `"s" = ''`],
    [cond("s", "equals", "string", "it's"), `"s" = 'it''s'`],
    [cond('we"ird', "is_null", "unknown"), `"we""ird" IS NULL`],
    [cond("s", "is_not_distinct_from", "string", "x"), `"s" IS NOT DISTINCT FROM 'x'`],
    [cond("s", "contains_text", "string", "50%_off\\"), `"s" LIKE '%50\\%\\_off\\\\%' ESCAPE '\\'`],
    [cond("s", "not_contains_text", "string", "o'k"), `"s" NOT LIKE '%o''k%' ESCAPE '\\'`],
    [cond("s", "starts_with", "string", "ab"), `"s" LIKE 'ab%' ESCAPE '\\'`],
    [cond("s", "ends_with", "string", "ab"), `"s" LIKE '%ab' ESCAPE '\\'`],
    [cond("s", "matches_regex", "string", "^a.*'"), `regexp_like("s", '^a.*''')`],
    [cond("s", "not_matches_regex", "unknown", "x"), `NOT regexp_like("s", 'x')`],
    [cond("a", "array_contains", "array", "v'1"), `contains("a", 'v''1')`],
  ])("%# writes %j", (c, sql) => {
    expect(sqlOf(c)).toEqual({ sql, errors: [] });
  });

  it.each([
    [cond("n", "contains_text", "number", "1"), "Contains text is not available for n."],
    [cond("a", "equals", "array", "1"), "Equals is not available for a."],
    [cond("", "equals", "number", "x"), "Enter a valid number for the selected field."],
    [cond("n", "equals", "number", "1; DROP TABLE x"), "Enter a valid number for n."],
    [cond("n", "equals", "number", "1e999"), "Enter a valid number for n."],
    [cond("n", "equals", "number", "0x10"), "Enter a valid number for n."],
    [cond("d", "equals", "date", "2023-02-29"), "Enter a valid date for d. Expected form: YYYY-MM-DD."],
    [cond("d", "equals", "date", "2024-1-01"), "Enter a valid date for d. Expected form: YYYY-MM-DD."],
    [cond("t", "equals", "timestamp", "2024-01-01"), "Enter a valid timestamp for t. Expected form: YYYY-MM-DD hh:mm[:ss]."],
    [cond("t", "equals", "timestamp", "2024-01-01 24:00"), "Enter a valid timestamp for t. Expected form: YYYY-MM-DD hh:mm[:ss]."],
    [cond("t", "equals", "timestamp", "2024-01-01 10:00+02:00"), "Enter a valid timestamp for t. Expected form: YYYY-MM-DD hh:mm[:ss]."],
    [cond("b", "equals", "boolean", "yes"), "Enter true or false for b."],
    [cond("a", "array_contains", "array", ""), "Enter a value for a."],
    [cond("n", "between", "number", "1"), "Enter both bounds for n."],
    [cond("n", "between", "number", "1", { value2: "x" }), "Enter valid bounds for n."],
    [cond("t", "between", "timestamp", "2024-01-01 10:00", { value2: "2024-01-02" }), "Enter valid bounds for t. Expected form: YYYY-MM-DD hh:mm[:ss]."],
    [cond("n", "in", "number", "", { values: [] }), "Add at least one value for n."],
    [cond("n", "in", "number", "", { values: ["1", " "] }), "Add at least one value for n."],
    [cond("n", "in", "number", "", { values: ["1", "two"] }), "Enter valid numbers for n."],
    [cond("d", "in", "date", "", { values: ["x"] }), "Enter valid dates for d. Expected form: YYYY-MM-DD."],
    [cond("t", "in", "timestamp", "", { values: ["x"] }), "Enter valid timestamps for t. Expected form: YYYY-MM-DD hh:mm[:ss]."],
    [cond("b", "is_distinct_from", "boolean", "1"), "Enter true or false for b."],
  ])("%# refuses with %j", (c, message) => {
    expect(sqlOf(c)).toEqual({ sql: "", errors: [message] });
  });
});

describe("Athena SELECT", () => {
  it("writes the empty filter as SELECT * FROM the quoted table", () => {
    expect(buildAthenaSql({ columns: [], where: null, sort: null }, "orders")).toEqual({ sql: 'SELECT *\nFROM "orders"', errors: [] });
  });

  it("writes distinct columns, groups, skipped conditions and the sort", () => {
    const filter: FilterParams = {
      columns: ["a", "b", "a"],
      where: {
        kind: "binary",
        id: "b1",
        operator: "or",
        left: group("and", cond("x", "equals", "number", "1"), cond("y", "is_null", "unknown"), cond("z", "equals", "number", "2", { enabled: false })),
        right: { kind: "not", id: "n1", child: group("or", cond("q", "", "unknown"), cond("w", "equals", "string", "v")) },
      },
      sort: { column: "a", direction: "DESC" as "desc" },
    };
    expect(buildAthenaSql(filter, "t").sql).toBe(
      'SELECT "a", "b"\nFROM "t"\nWHERE (("x" = 1 AND "y" IS NULL) OR NOT ("w" = \'v\'))\nORDER BY "a" DESC',
    );
  });

  it("collects every condition's error and still answers the SQL", () => {
    const result = buildAthenaSql({ columns: [], where: group("and", cond("n", "equals", "number", "x"), cond("b", "equals", "boolean", "")), sort: null }, "t");
    expect(result.errors).toEqual(["Enter a valid number for n.", "Enter true or false for b."]);
    expect(result.sql).toBe('SELECT *\nFROM "t"');
  });
});

describe("Athena column types", () => {
  it.each([
    ["array<string>", "array"],
    ["list<int>", "array"],
    ["int[]", "array"],
    ["varchar(20)", "string"],
    ["STRING", "string"],
    ["timestamp(3)", "timestamp"],
    ["date", "date"],
    ["boolean", "boolean"],
    ["decimal(10,2)", "number"],
    ["bigint", "number"],
    ["map<string,int>", "string"],
    ["struct<a:int>", "unknown"],
    ["", "unknown"],
  ])("%s is %s", (dataType, type) => {
    expect(athenaValueType(dataType)).toBe(type);
  });
});

describe("Athena SQL to filter", () => {
  const ctx = { tableName: "events" };

  it("reads columns, an OR group and the sort", () => {
    const result = parseAthenaSql('SELECT a, "b" FROM "awsdatacatalog"."db".events WHERE x = 1 OR y = 2 ORDER BY a DESC;', ctx);
    expect(result).toEqual({
      ok: true,
      filter: {
        columns: ["a", "b"],
        where: {
          kind: "group",
          id: "g1",
          operator: "or",
          conditions: [
            { kind: "condition", id: "c1", column: "x", operator: "equals", valueType: "number", value: "1", value2: "", values: [] },
            { kind: "condition", id: "c2", column: "y", operator: "equals", valueType: "number", value: "2", value2: "", values: [] },
          ],
        },
        sort: { column: "a", direction: "desc" },
      },
    });
  });

  it("reads LIKE patterns, regexp_like, contains and typed literals", () => {
    const result = parseAthenaSql(
      `SELECT * FROM events WHERE s LIKE '%5\\%\\_x%' ESCAPE '\\' AND NOT regexp_like(s, 'a') AND contains(tags, 'v') ` +
        `AND d BETWEEN DATE '2024-01-01' AND DATE '2024-02-01' AND t > TIMESTAMP '2024-01-01 10:00' AND f IS NOT DISTINCT FROM false ` +
        `AND e LIKE '%end' AND st LIKE 'start%' AND nc NOT LIKE '%x%'`,
      ctx,
    );
    if (!result.ok) throw new Error(result.reason);
    const where = result.filter.where;
    expect(where?.kind).toBe("group");
    const rows = where?.kind === "group" ? where.conditions.map((c) => c.kind === "condition" && [c.operator, c.valueType, c.value, c.value2]) : [];
    expect(rows).toEqual([
      ["contains_text", "string", "5%_x", ""],
      ["not_matches_regex", "string", "a", ""],
      ["array_contains", "array", "v", ""],
      ["between", "date", "2024-01-01", "2024-02-01"],
      ["greater_than", "timestamp", "2024-01-01 10:00", ""],
      ["is_not_distinct_from", "boolean", "false", ""],
      ["ends_with", "string", "end", ""],
      ["starts_with", "string", "start", ""],
      ["not_contains_text", "string", "x", ""],
    ]);
  });

  it("makes mixed AND/OR a chain of groups", () => {
    const result = parseAthenaSql("SELECT * FROM events WHERE (a = 1 OR b = 2) AND c = 3", ctx);
    if (!result.ok) throw new Error(result.reason);
    expect(result.filter.where).toMatchObject({
      kind: "binary",
      operator: "and",
      left: { kind: "group", operator: "or", conditions: [{ column: "a" }, { column: "b" }] },
      right: { kind: "group", conditions: [{ column: "c" }] },
    });
  });

  it("merges AND groups of one operator", () => {
    const result = parseAthenaSql("SELECT * FROM events WHERE (a = 1 AND b = 2) AND c = 3", ctx);
    if (!result.ok) throw new Error(result.reason);
    expect(result.filter.where).toMatchObject({ kind: "group", operator: "and", conditions: [{ column: "a" }, { column: "b" }, { column: "c" }] });
  });

  it.each([
    ["", "SQL is empty."],
    ["  ;  ", "SQL is empty."],
    ["SELECT * FROM events; SELECT 1", "Multiple SQL statements are not supported."],
    ["SELECT * FROM events e JOIN other o ON e.id = o.id", "SQL uses unsupported Athena syntax."],
    ["WITH x AS (SELECT 1) SELECT * FROM events", "SQL uses unsupported Athena syntax."],
    ["SELECT DISTINCT a FROM events", "SQL uses unsupported Athena syntax."],
    ["SELECT count(*) FROM events", "SQL uses unsupported Athena syntax."],
    ["SELECT * FROM events LIMIT 10", "SQL uses unsupported Athena syntax."],
    ["SELECT * FROM events WHERE a = b+1", "SQL uses unsupported Athena syntax."],
    ["SELECT * FROM events WHERE j->'a' = 1", "SQL uses unsupported Athena syntax."],
    ["SELECT * FROM events WHERE a[1] = 1", "SQL uses unsupported Athena syntax."],
    ["SELECT * FROM events GROUP BY a", "SQL uses unsupported Athena syntax."],
    ["SELECT * FROM other", "SQL targets a different table."],
    ["SELECT * FROM db.events, other", "SQL does not match a simple SELECT shape."],
    ["SELECT lower(a) FROM events", "Projection cannot be converted to filters."],
    ["SELECT * FROM events ORDER BY a, b", "ORDER BY cannot be converted to filters."],
    ["SELECT * FROM events WHERE s LIKE 'a%b'", "LIKE pattern cannot be converted."],
    ["SELECT * FROM events WHERE s NOT LIKE 'a%'", "LIKE pattern cannot be converted."],
    ["SELECT * FROM events WHERE s LIKE '%a%' ESCAPE '!'", "LIKE pattern cannot be converted."],
    ["SELECT * FROM events WHERE n > 'abc'", "The condition on n cannot be converted to filters."],
    ["SELECT * FROM events WHERE NOT contains(a, 'x')", "SQL uses unsupported Athena syntax."],
    ["SELECT * FROM events WHERE a = 1 OR", "SQL does not match a simple SELECT shape."],
    ["SELECT * FROM events WHERE a = 'open", "SQL does not match a simple SELECT shape."],
    ["UPDATE events SET a = 1", "SQL does not match a simple SELECT shape."],
  ])("refuses %j: %s", (sql, reason) => {
    expect(parseAthenaSql(sql, ctx)).toEqual({ ok: false, reason });
  });

  it("keeps IS DISTINCT FROM, which is a condition and no projection DISTINCT", () => {
    const result = parseAthenaSql("SELECT * FROM events WHERE a IS DISTINCT FROM 'x'", ctx);
    expect(result.ok).toBe(true);
  });
});
