import { describe, expect, it } from "vitest";
import {
  buildDsqlSql,
  buildDsqlSqlWithParams,
  dsqlConditionSql,
  dsqlTablePredicate,
  dsqlValueType,
  flatAndConditions,
  inlinePlacement,
  ParameterPlacement,
  parseDsqlSql,
} from "./dsql";
import { cond, group } from "./testTrees";
import type { FilterNode } from "./types";

const target = { schema: "public", table: "orders" };

describe("DSQL condition SQL", () => {
  it.each([
    [cond("a", "equals", "number", " 5 "), `"a" = $1`, ["5"], `"a" = 5`],
    [cond("a", "equals", "number", "NaN"), `"a" = $1`, ["NaN"], `"a" = 'NaN'`],
    [cond("a", "less_than", "number", "-Infinity"), `"a" < $1`, ["-Infinity"], `"a" < '-Infinity'`],
    [cond("f", "not_equals", "boolean", "TRUE"), `"f" <> $1`, ["true"], `"f" <> TRUE`],
    [cond("u", "in", "uuid", "", { values: ["{0123456789abcdef0123456789ABCDEF}", "01234567-89ab-cdef-0123-456789abcdef"] }), `"u" IN ($1, $2)`,
      ["{0123456789abcdef0123456789ABCDEF}", "01234567-89ab-cdef-0123-456789abcdef"],
      `"u" IN ('{0123456789abcdef0123456789ABCDEF}', '01234567-89ab-cdef-0123-456789abcdef')`],
    [cond("j", "json_contains", "jsonb", '{"k": [1]}'), `"j" @> $1::jsonb`, ['{"k": [1]}'], `"j" @> '{"k": [1]}'::jsonb`],
    [cond("j", "equals", "json", "1"), `"j"::jsonb = $1::jsonb`, ["1"], `"j"::jsonb = '1'::jsonb`],
    [cond("j", "json_has_key", "json", "k'"), `"j"::jsonb ? $1`, ["k'"], `"j"::jsonb ? 'k'''`],
    [cond("j", "json_path_equals", "jsonb", "k", { value2: "v" }), `"j" ->> $1 = $2`, ["k", "v"], `"j" ->> 'k' = 'v'`],
    [cond("d", "between", "date", "2024-01-01", { value2: "infinity" }), `"d" BETWEEN $1 AND $2`, ["2024-01-01", "infinity"],
      `"d" BETWEEN '2024-01-01' AND 'infinity'`],
    [cond("t", "greater_than", "timestamptz", "2024-01-01T10:00:00.5+02"), `"t" > $1`, ["2024-01-01T10:00:00.5+02"], `"t" > '2024-01-01T10:00:00.5+02'`],
    [cond("t", "equals", "time", "23:59:59.999999"), `"t" = $1`, ["23:59:59.999999"], `"t" = '23:59:59.999999'`],
    [cond("s", "equals", "string", ""), `"s" = $1`, [""], `"s" = ''`],
    [cond("s", "contains_text", "string", "a%b_c\\"), `"s" LIKE $1`, ["%a\\%b\\_c\\\\%"], `"s" LIKE '%a\\%b\\_c\\\\%'`],
    [cond("s", "starts_with", "string", "x"), `"s" LIKE $1`, ["x%"], `"s" LIKE 'x%'`],
    [cond("s", "not_ilike", "string", "a%"), `"s" NOT ILIKE $1`, ["a%"], `"s" NOT ILIKE 'a%'`],
    [cond("s", "not_matches_regex", "unknown", "^x"), `"s" !~ $1`, ["^x"], `"s" !~ '^x'`],
    [cond("s", "greater_than", "string", "m"), `"s" > $1`, ["m"], `"s" > 'm'`],
    [cond('c"ol', "is_not_null", "other"), `"c""ol" IS NOT NULL`, [], `"c""ol" IS NOT NULL`],
  ])("%# with parameters %s and inline %s", (c, paramSql, params, inlineSql) => {
    const placement = new ParameterPlacement();
    expect(dsqlConditionSql(c, placement)).toEqual({ sql: paramSql, errors: [] });
    expect(placement.params).toEqual(params);
    expect(dsqlConditionSql(c, inlinePlacement)).toEqual({ sql: inlineSql, errors: [] });
  });

  it.each([
    [cond("f", "equals", "boolean", "yes"), "Enter true or false for f."],
    [cond("a", "equals", "number", "1; DROP TABLE orders"), "Enter a valid number for a."],
    [cond("a", "equals", "number", " "), "Enter a valid number for a."],
    [cond("u", "equals", "uuid", "0123456789abcdef0123456789abcde"), "Enter a valid UUID for u."],
    [cond("u", "equals", "uuid", "{0123456789abcdef0123456789abcdef"), "Enter a valid UUID for u."],
    [cond("j", "json_contains", "jsonb", "{bad"), "Enter valid JSON for j."],
    [cond("j", "json_has_key", "jsonb", ""), "Enter a key for j."],
    [cond("j", "json_path_equals", "jsonb", "k"), "Enter an expected value for j."],
    [cond("t", "equals", "time", "10:00Z"), "Enter a valid time for t. Expected form: hh:mm[:ss]."],
    [cond("t", "equals", "timestamp", "2024-01-01 10:00+01"), "Enter a valid timestamp for t. Expected form: YYYY-MM-DD[ hh:mm[:ss]]."],
    [cond("t", "equals", "timestamptz", "2024-13-01"), "Enter a valid timestamp for t. Expected form: YYYY-MM-DD[ hh:mm[:ss][+hh:mm]]."],
    [cond("d", "equals", "date", "2024-02-30"), "Enter a valid date for d. Expected form: YYYY-MM-DD."],
    [cond("a", "between", "number", "", { value2: "2" }), "Enter both bounds for a."],
    [cond("a", "between", "number", "x", { value2: "2" }), "Enter valid bounds for a."],
    [cond("a", "in", "number", "", { values: ["1", "b"] }), "Enter valid numbers for a."],
    [cond("u", "in", "uuid", "", { values: ["nope"] }), "Enter valid UUIDs for u."],
    [cond("j", "equals", "json", "{"), "Enter valid JSON for j."],
    [cond("s", "in", "string", "", { values: [] }), "Add at least one value for s."],
    [cond("a", "contains_text", "number", "1"), "Contains text is not available for a."],
    [cond("f", "like", "boolean", "1"), "Like is not available for f."],
  ])("%# refuses with %j and places no parameter", (c, message) => {
    const placement = new ParameterPlacement();
    expect(dsqlConditionSql(c, placement)).toEqual({ sql: "", errors: [message] });
    expect(placement.params).toEqual([]);
  });
});

describe("DSQL SELECT and table predicate", () => {
  it("writes the empty filter without a predicate", () => {
    expect(buildDsqlSql({ columns: [], where: null, sort: null }, target).sql).toBe('SELECT *\nFROM "public"."orders"');
    expect(dsqlTablePredicate(null)).toEqual({ predicate: null, params: [], errors: [], conditionErrors: {} });
  });

  it("gives the predicate and parameters of a flat AND list", () => {
    const tree = group("and", cond("a", "equals", "number", "5"), cond("b", "contains_text", "string", "x"));
    expect(dsqlTablePredicate(tree)).toEqual({ predicate: '("a" = $1 AND "b" LIKE $2)', params: ["5", "%x%"], errors: [], conditionErrors: {} });
  });

  it("numbers parameters across AND-binaries of groups in order", () => {
    const tree: FilterNode = {
      kind: "binary",
      id: "b1",
      operator: "and",
      left: group("and", cond("a", "equals", "number", "1")),
      right: group("or", cond("b", "equals", "string", "two")),
    };
    expect(dsqlTablePredicate(tree)).toMatchObject({ predicate: '("a" = $1 AND "b" = $2)', params: ["1", "two"] });
  });

  it("uses no condition of a tree that is not a flat AND list", () => {
    const parsed = parseDsqlSql("SELECT * FROM public.orders WHERE a = 1 OR b = 2", target);
    if (!parsed.ok) throw new Error(parsed.reason);
    expect(flatAndConditions(parsed.filter.where)).toBeUndefined();
    expect(dsqlTablePredicate(parsed.filter.where).predicate).toBeNull();
  });

  it("reports unknown columns and bad values by condition, and sends no parameters then", () => {
    const bad = cond("flag", "equals", "boolean", "yes");
    const stray = cond("ghost", "is_null", "unknown");
    const off = cond("other", "is_null", "unknown", "", { enabled: false });
    // A value with no column would otherwise be left out of the SQL.
    const bare = cond("", "greater_than", "unknown", "150");
    const result = dsqlTablePredicate(group("and", cond("a", "equals", "number", "1"), bad, stray, off, bare), ["a", "flag"]);
    const ghost = 'No column named "ghost". Choose a column from the list.';
    expect(result.errors).toEqual(["Enter true or false for flag.", ghost, "Choose a column from the list."]);
    expect(result.conditionErrors).toEqual({ [bad.id]: ["Enter true or false for flag."], [stray.id]: [ghost], [bare.id]: ["Choose a column from the list."] });
    expect(result.params).toEqual([]);
    // An untouched empty row is no condition at all.
    expect(dsqlTablePredicate(group("and", cond("", "equals", "unknown")), ["a"]).errors).toEqual([]);
  });

  it("writes the whole SELECT with parameters, columns and the sort", () => {
    const result = buildDsqlSqlWithParams(
      { columns: ["id", "id", "name"], where: group("and", cond("j", "json_contains", "jsonb", '{"a":1}')), sort: { column: "name", direction: "asc" } },
      target,
    );
    expect(result.sql).toBe('SELECT "id", "name"\nFROM "public"."orders"\nWHERE "j" @> $1::jsonb\nORDER BY "name" ASC');
    expect(result.params).toEqual(['{"a":1}']);
  });
});

describe("DSQL column types", () => {
  it.each([
    ["pg_catalog.int4", null, "number"],
    ["character varying(20)", null, "string"],
    ['"char"', null, "string"],
    ["double  precision", null, "number"],
    ["integer[]", null, "other"],
    ["_int4", null, "other"],
    ["timestamp(3) with time zone", null, "timestamptz"],
    ["timestamp without time zone", null, "timestamp"],
    ["timetz", null, "time"],
    ["email_domain", "text", "string"],
    ["jsonb", null, "jsonb"],
    ["inet", null, "other"],
    ["", null, "unknown"],
  ])("%s (base %s) is %s", (typeName, base, type) => {
    expect(dsqlValueType(typeName, base)).toBe(type);
  });
});

describe("DSQL SQL to filter", () => {
  const columns = [
    { name: "id", valueType: "number", typeName: "integer" },
    { name: "name", valueType: "string", typeName: "text" },
    { name: "doc", valueType: "json", typeName: "json" },
  ];
  const ctx = { ...target, columns };

  it("reads conditions, casts, LIKE forms and the sort, selecting all columns", () => {
    const result = parseDsqlSql(
      `select id, name from public.orders where id >= 5::integer and name like 'ab%' and name like 'a_b' and name not ilike '%X' ` +
        `and doc::jsonb @> '{"a":1}'::jsonb and doc ->> 'k' = 'v' and doc::jsonb ? 'k' and name ~ '^a'::text order by id desc limit 50;`,
      ctx,
    );
    if (!result.ok) throw new Error(result.reason);
    expect(result.filter.columns).toEqual([]);
    expect(result.filter.sort).toEqual({ column: "id", direction: "desc" });
    const where = result.filter.where;
    const rows = where?.kind === "group" ? where.conditions.map((c) => c.kind === "condition" && [c.column, c.operator, c.valueType, c.value, c.value2]) : [];
    expect(rows).toEqual([
      ["id", "greater_than_or_equals", "number", "5", ""],
      ["name", "starts_with", "string", "ab", ""],
      ["name", "like", "string", "a_b", ""],
      ["name", "not_ilike", "string", "%X", ""],
      ["doc", "json_contains", "json", '{"a":1}', ""],
      ["doc", "json_path_equals", "json", "k", "v"],
      ["doc", "json_has_key", "json", "k", ""],
      ["name", "matches_regex", "string", "^a", ""],
    ]);
  });

  it("takes value types from casts and literals when the column is unknown", () => {
    const result = parseDsqlSql(
      "SELECT * FROM public.orders WHERE x = '2024-01-01'::date AND y = 3 AND z = true AND w = 'q' AND v::jsonb = '1'::jsonb",
      target,
    );
    if (!result.ok) throw new Error(result.reason);
    const where = result.filter.where;
    expect(where?.kind === "group" && where.conditions.map((c) => c.kind === "condition" && c.valueType)).toEqual([
      "date",
      "number",
      "boolean",
      "unknown",
      "json",
    ]);
  });

  it.each([
    ["", "SQL is empty."],
    ["SELECT * FROM orders", "SQL must use the schema-qualified table name."],
    ["SELECT * FROM public.other", "SQL targets a different table."],
    ["SELECT * FROM other.orders", "SQL targets a different table."],
    ["SELECT DISTINCT id FROM public.orders", "SQL does not match a simple SELECT shape."],
    ["SELECT count(*) FROM public.orders", "Projection cannot be converted to filters."],
    ["SELECT * FROM public.orders o JOIN public.x ON true", "SQL does not match a simple SELECT shape."],
    ["SELECT * FROM public.orders; SELECT 1", "Multiple SQL statements are not supported."],
    ["SELECT * FROM public.orders ORDER BY id, name", "ORDER BY cannot be converted to filters."],
    ["SELECT * FROM public.orders LIMIT 1.5", "SQL does not match a simple SELECT shape."],
    ["SELECT * FROM public.orders WHERE id = '1'::bigint", "Casts to another type cannot be converted to filters."],
    ["SELECT * FROM public.orders WHERE name = 'a'::char", "Casts to another type cannot be converted to filters."],
    ["SELECT * FROM public.orders WHERE name::text = 'a'", "Casts to another type cannot be converted to filters."],
    ["SELECT * FROM public.orders WHERE name LIKE '%a%' ESCAPE '#'", "LIKE pattern cannot be converted."],
    ["SELECT * FROM public.orders WHERE id = 'x'", "The condition on id cannot be converted to filters."],
    ["SELECT * FROM public.orders WHERE id ~ 'x'", "The condition on id cannot be converted to filters."],
    ["SELECT * FROM public.orders WHERE lower(name) = 'a'", "SQL does not match a simple SELECT shape."],
  ])("refuses %j: %s", (sql, reason) => {
    expect(parseDsqlSql(sql, ctx)).toEqual({ ok: false, reason });
  });
});
