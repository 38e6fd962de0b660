import { describe, expect, it } from "vitest";

import {
  canonicalSqlTab,
  newAthenaTab,
  newDsqlConsoleTab,
  newDsqlTableTab,
  newRequestDocumentTab,
  newRequestTab,
  newSettingsTab,
  newSnapshotTab,
  newTableTab,
} from "./ids";
import type { Tab } from "./types";

const arn = "arn:aws:dynamodb:us-east-1:123456789012:table/Orders";
const connection = { id: "c1", profileName: "dev" };

describe("tab identity, path and label of every kind", () => {
  it.each<[string, Tab, Partial<Tab>]>([
    ["table", newTableTab({ name: "Orders", arn, profile: "dev" }),
      { id: `table-dev-${arn}`, tableArn: arn, label: "Orders", profile: "dev", path: "/tabs/profiles/dev/tables/arn%3Aaws%3Adynamodb%3Aus-east-1%3A123456789012%3Atable%2FOrders" }],
    ["older request", newRequestTab("api", "/home/u/api", { name: "Get user", operations: [{ id: "op1" }] }),
      { id: "request-%2Fhome%2Fu%2Fapi-Get user", path: "/requests/%2Fhome%2Fu%2Fapi/Get%20user", label: "Get user", profile: "default" }],
    ["request document", newRequestDocumentTab({ path: "/c/docs/a b.wexl", name: "a b", sourceDirectory: "/c/docs", collectionPath: "/c/" }),
      { id: "request-wexl-%2Fc%2Fdocs%2Fa%20b.wexl", path: "/requests/%2Fc%2Fdocs/a%20b", folder: "c", folderPath: "/c/docs", wexlPath: "/c/docs/a b.wexl" }],
    ["snapshot", newSnapshotTab({ snapshotId: "2024-01-02_03-04-05", tableName: "Orders", completedAt: "not a time" }),
      { id: "sql-dynamo-snapshot-2024-01-02_03-04-05", path: "/tabs/query/dynamo-snapshot/2024-01-02_03-04-05", label: "Snapshot", profile: "local", sourceType: "dynamo-snapshot" }],
    ["athena", newAthenaTab({ id: "db/t 1", name: "t 1", profile: "dev" }),
      { id: "athena-db/t 1", path: "/athena/db%2Ft%201", label: "t 1", profile: "dev", inputMode: "filter" }],
    ["dsql table in public", newDsqlTableTab(connection, "public", "a.b"),
      { id: "dsql-c1-table-public.a%2Eb", label: "a.b", path: "/dsql/dsql-c1-table-public.a%252Eb", inputMode: "filter" }],
    ["dsql table in another schema", newDsqlTableTab(connection, "sales", "t"), { id: "dsql-c1-table-sales.t", label: "t · sales" }],
    ["settings", newSettingsTab(),
      { id: "settings:table-discovery", path: "/tabs/settings/table-discovery", label: "Discover Tables", profile: "settings", settingsKind: "table-discovery" }],
  ])("%s", (_, tab, expected) => {
    expect(tab).toMatchObject(expected);
  });

  it("labels a snapshot by its table and local completion time", () => {
    const when = new Date(2024, 0, 2, 3, 4).toISOString();
    expect(newSnapshotTab({ snapshotId: "s", tableName: "Orders", completedAt: when }).label).toBe("Orders - Jan 2, 03:04");
  });

  it("opens one table under two profiles as two tabs, each keeping its profile", () => {
    const local = newTableTab({ name: "Orders", arn, profile: "local" });
    const other = newTableTab({ name: "Orders", arn, profile: "local2" });
    expect(local.id).not.toBe(other.id);
    expect([local.profile, other.profile]).toEqual(["local", "local2"]);
    expect(other.path).toBe(`/tabs/profiles/local2/tables/${encodeURIComponent(arn)}`);
    // A profile name holding the start of an ARN cannot pass for another profile's tab.
    expect(newTableTab({ name: "x", arn: "arn:x", profile: "a-arn:b" }).id).not.toBe(newTableTab({ name: "x", arn: "arn:b-arn:x", profile: "a" }).id);
  });

  it("numbers further consoles of one connection from 2", () => {
    const first = newDsqlConsoleTab(connection, "prod", []);
    const second = newDsqlConsoleTab(connection, "prod", [first]);
    const third = newDsqlConsoleTab(connection, "prod", [first, second]);
    const other = newDsqlConsoleTab({ id: "c2", profileName: "dev" }, "test", [first, second]);
    expect([first.label, second.label, third.label, other.label]).toEqual(["prod · console", "prod · console 2", "prod · console 3", "test · console"]);
    expect(first.id).toMatch(/^dsql-c1-console-[0-9a-f]{8}$/);
    expect(first.path).toBe(`/dsql/${first.id}`);
    expect(first).toMatchObject({ target: { kind: "console" }, inputMode: "sql", queryText: "" });
  });

  it("gives older request operations ids and a pending status", () => {
    const tab = newRequestTab("api", "/p", { name: "r", operations: [{ id: "keep", status: "done" }, {}] });
    const operations = tab.operations as Array<{ id: string; status: string }>;
    expect(operations[0]).toEqual({ id: "keep", status: "done" });
    expect(operations[1]!.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(operations[1]!.status).toBe("pending");
  });

  it.each([
    ["sql-snap1", "sql-dynamo-snapshot-snap1", "snap1"],
    ["sql-dynamo-snapshot-snap1", "sql-dynamo-snapshot-snap1", "snap1"],
  ])("gives the sql tab %s its canonical id", (id, canonical, sourceId) => {
    expect(canonicalSqlTab({ id, type: "sql", label: "", path: "", profile: "local" })).toMatchObject({
      id: canonical,
      sourceId,
      sourceType: "dynamo-snapshot",
    });
  });
});
