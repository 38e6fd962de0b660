import { describe, expect, it } from "vitest";

import { scriptNames, statementTables, tableUnderCursor, type TableRef } from "./tableUnderCursor";

const RELATIONS: TableRef[] = [
  { schema: "sales", table: "orders" },
  { schema: "public", table: "orders" },
  { schema: "sales", table: "Line Items" },
  { schema: "app", table: "users" },
  { schema: "app", table: "a\"b" },
];

// `|` marks the cursor.
function at(text: string): [string, number] {
  return [text.replace("|", ""), text.indexOf("|")];
}

describe("names of a script", () => {
  it("reads dotted names, unquoting quoted parts and lower-casing plain ones; strings and comments hold none", () => {
    const names = scriptNames(`SELECT "Sales"."Line Items".X$1 FROM app."a""b" -- from hidden\nWHERE s = 'from nope' /* into x */ AND $$ table y $$ = t1`);
    expect(names.map((n) => n.parts)).toEqual([["select"], ["Sales", "Line Items", "x$1"], ["from"], ["app", 'a"b'], ["where"], ["s"], ["and"], ["t1"]]);
    expect(names[1]).toMatchObject({ start: 7, end: 31 });
  });
});

describe("the table under the cursor", () => {
  it.each([
    ["the name the cursor is in, schema and table", "SELECT * FROM sales.ord|ers", { schema: "sales", table: "orders" }],
    ["the cursor just past the name", "SELECT * FROM sales.orders| WHERE", { schema: "sales", table: "orders" }],
    ["one part prefers public", "SELECT * FROM ord|ers", { schema: "public", table: "orders" }],
    ["one part elsewhere takes the first", "SELECT * FROM us|ers", { schema: "app", table: "users" }],
    ["quoted parts", 'SELECT * FROM sales."Line |Items"', { schema: "sales", table: "Line Items" }],
    ["three parts use the last two", "SELECT * FROM db.app.us|ers", { schema: "app", table: "users" }],
    ["an unknown name under the cursor falls back to FROM", "SELECT nam|e FROM app.users", { schema: "app", table: "users" }],
    ["the keyword's first resolvable name wins", "SELECT 1 FROM nope JOIN users u ON true|", { schema: "app", table: "users" }],
    ["UPDATE", "|UPDATE users SET a = 1", { schema: "app", table: "users" }],
    ["INTO, case-insensitive", "|insert INTO Orders VALUES (1)", { schema: "public", table: "orders" }],
    ["a name in a string is no table", "|SELECT 'FROM users' FROM nope", null],
    ["nothing resolves", "|SELECT 1 FROM nope", null],
  ])("%s", (_, text, expected) => {
    const [script, cursor] = at(text);
    expect(tableUnderCursor(script, cursor, null, RELATIONS)).toEqual(expected);
  });

  it("looks for the keyword's name inside the first statement of the run target only", () => {
    const [script, cursor] = at("SELECT 1 FROM orders;\nSELECT 2 FROM us|ers_x;\nSELECT 3 FROM app.users;");
    const second = { start: script.indexOf("SELECT 2"), end: script.indexOf(";", script.indexOf("SELECT 2")) };
    expect(tableUnderCursor(script, cursor, second, RELATIONS)).toBeNull();
    const third = { start: script.indexOf("SELECT 3"), end: script.length };
    expect(tableUnderCursor(script, cursor, third, RELATIONS)).toEqual({ schema: "app", table: "users" });
  });

  it("takes the first name after a keyword as written while the catalogue is empty", () => {
    expect(tableUnderCursor("SELECT 1 FROM Sales.Orders o JOIN x", 0, null, [])).toEqual({ schema: "sales", table: "orders" });
    expect(tableUnderCursor("DELETE FROM things", 0, null, [])).toEqual({ schema: "public", table: "things" });
    expect(tableUnderCursor("SELECT 1", 0, null, [])).toBeNull();
  });
});

describe("the tables of the statement", () => {
  it("lists distinct resolvable tables after the keywords, the table under the cursor first when missing, at most 8", () => {
    const script = "SELECT * FROM orders JOIN app.users ON true JOIN orders ON true JOIN nope ON true";
    expect(statementTables(script, null, RELATIONS, null)).toEqual([
      { schema: "public", table: "orders" },
      { schema: "app", table: "users" },
    ]);
    expect(statementTables(script, null, RELATIONS, { schema: "sales", table: "orders" })[0]).toEqual({ schema: "sales", table: "orders" });
    expect(statementTables(script, null, RELATIONS, { schema: "app", table: "users" })).toHaveLength(2);
    const many = Array.from({ length: 12 }, (_, i) => ({ schema: "public", table: `t${i}` }));
    const joined = `SELECT 1 FROM t0 ${many.slice(1).map((t) => `JOIN ${t.table} ON true`).join(" ")}`;
    expect(statementTables(joined, null, many, null)).toEqual(many.slice(0, 8));
  });
});
