import { describe, expect, it } from "vitest";

import { restoreTabs } from "./normalize";

const table = { id: "table-p-arn:t", type: "table", label: "t", path: "/t", profile: "p", tableArn: "arn:t" };
const table2 = { id: "table-p-arn:u", type: "table", label: "u", path: "/u", profile: "p", tableArn: "arn:u" };
const oldSql = { id: "sql-snap1", type: "sql", label: "old", path: "/tabs/query/dynamo-snapshot/snap1", profile: "local" };
const newSql = { ...oldSql, id: "sql-dynamo-snapshot-snap1", label: "new", sourceType: "dynamo-snapshot", sourceId: "snap1" };

describe("restoring the stored tabs", () => {
  it("drops values of no valid kind and makes the last tab active when the active one went", () => {
    const result = restoreTabs([table, { id: "x", type: "chart" }, 7, null, table2], "x");
    expect(result.tabs.map((tab) => tab.id)).toEqual(["table-p-arn:t", "table-p-arn:u"]);
    expect(result).toMatchObject({ activeTabId: "table-p-arn:u", navigateTo: "/u", changed: true });
  });

  it("goes home when nothing valid is left", () => {
    expect(restoreTabs([{ type: "nope", id: "a" }], "a")).toMatchObject({ tabs: [], activeTabId: null, navigateTo: "/" });
  });

  it("merges tabs that normalise to one id, a canonical later one taking the place", () => {
    const result = restoreTabs([oldSql, table, newSql], "sql-snap1");
    expect(result.tabs.map((tab) => [tab.id, tab.label])).toEqual([["sql-dynamo-snapshot-snap1", "new"], ["table-p-arn:t", "t"]]);
    expect(result.activeTabId).toBe("sql-dynamo-snapshot-snap1");
  });

  it("keeps the first of two canonical duplicates", () => {
    const result = restoreTabs([newSql, { ...newSql, label: "later" }], null);
    expect(result.tabs.map((tab) => tab.label)).toEqual(["new"]);
  });

  it.each([
    [{ target: { kind: "weird" }, inputMode: "filter" }, { target: { kind: "console" }, inputMode: "sql", queryText: "" }],
    [{ target: { kind: "table", schema: "s", table: "t" }, inputMode: "filter", queryText: "x" },
      { target: { kind: "table" }, inputMode: "filter", queryText: "x" }],
    [{ target: { kind: "console" }, inputMode: "filter" }, { inputMode: "sql" }],
  ])("normalises a dsql tab %#", (fields, expected) => {
    const [tab] = restoreTabs([{ id: "dsql-c-console-1", type: "dsql", label: "", path: "/dsql/x", profile: "p", connectionId: "c", ...fields }], null).tabs;
    expect(tab).toMatchObject(expected);
  });

  it.each([
    [{ queryText: "select 1" }, "sql"],
    [{ queryText: "" }, "filter"],
    [{ queryText: "select 1", inputMode: "filter" }, "filter"],
  ])("picks the athena input mode for %j", (fields, mode) => {
    const [tab] = restoreTabs([{ id: "athena-t", type: "athena", label: "", path: "/athena/t", profile: "p", ...fields }], null).tabs;
    expect(tab!.inputMode).toBe(mode);
  });

  it("reports no change for a list already in canonical form", () => {
    expect(restoreTabs([table, newSql], "table-p-arn:t")).toMatchObject({ changed: false, activeTabId: "table-p-arn:t", navigateTo: null });
  });

  it("gives a table tab stored under its ARN alone the id of its profile, and keeps it active", () => {
    const older = { id: "arn:t", type: "table", label: "t", path: "/t", profile: "p" };
    const result = restoreTabs([older, table2], "arn:t");
    expect(result.tabs.map((tab) => [tab.id, tab.tableArn])).toEqual([["table-p-arn:t", "arn:t"], ["table-p-arn:u", "arn:u"]]);
    expect(result).toMatchObject({ activeTabId: "table-p-arn:t", navigateTo: null, changed: true });
  });
});
