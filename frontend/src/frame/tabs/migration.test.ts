import { beforeEach, describe, expect, it } from "vitest";

import { migrateStoredTabs } from "./migration";

class MemoryStore {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
  json(key: string) {
    return JSON.parse(this.values.get(key) ?? "null");
  }
}

const table = { id: "arn:t", type: "table", label: "t", path: "/tabs/profiles/p/tables/arn%3At", profile: "p" };
const requestWithFolder = { id: "request-a-r", type: "request", label: "r", path: "/requests/a/r", profile: "default", folderPath: "/a" };
const requestWithout = { id: "request-b-r", type: "request", label: "r", path: "/requests/b/r", profile: "default" };
const oldSql = { id: "sql-snap1", type: "sql", label: "s", path: "/tabs/query/dynamo-snapshot/snap1", profile: "local", outputFormat: "parquet" };

let store: MemoryStore;
beforeEach(() => {
  store = new MemoryStore();
});

function seed(version: number | null, tabs: unknown[], active: string | null) {
  if (version !== null) store.setItem("versions", JSON.stringify({ "corvabel:tabs": version, "corvabel:activeTab": version }));
  store.setItem("corvabel:tabs", JSON.stringify(tabs));
  store.setItem("corvabel:activeTab", JSON.stringify(active));
}

describe("the stored tab migration", () => {
  it.each<[string, number | null, unknown[], string[]]>([
    ["v0 drops every request tab", null, [requestWithFolder, requestWithout, table], ["arn:t"]],
    ["v1 drops all request tabs", 1, [requestWithFolder, table], ["arn:t"]],
    ["v2 gives sql tabs their canonical id", 2, [oldSql, table], ["sql-dynamo-snapshot-snap1", "arn:t"]],
    ["v4 leaves the list alone", 4, [requestWithFolder, table], ["request-a-r", "arn:t"]],
  ])("%s", (_, version, tabs, ids) => {
    seed(version, tabs, null);
    migrateStoredTabs(store);
    expect(store.json("corvabel:tabs").map((tab: { id: string }) => tab.id)).toEqual(ids);
    expect(store.json("versions")).toEqual({ "corvabel:tabs": 4, "corvabel:activeTab": 4 });
  });

  it("moves outputFormat to artifactFormat below v4, keeping an artifactFormat already set", () => {
    seed(3, [{ ...oldSql, id: "sql-dynamo-snapshot-a", sourceType: "dynamo-snapshot", sourceId: "a" },
      { ...oldSql, id: "sql-dynamo-snapshot-b", sourceType: "dynamo-snapshot", sourceId: "b", artifactFormat: "json" }], null);
    migrateStoredTabs(store);
    const [a, b] = store.json("corvabel:tabs");
    expect([a.artifactFormat, "outputFormat" in a, b.artifactFormat]).toEqual(["parquet", false, "json"]);
  });

  it("keeps the active tab by its path when its id changed", () => {
    seed(2, [table, oldSql], "sql-snap1");
    migrateStoredTabs(store);
    expect(store.json("corvabel:activeTab")).toBe("sql-dynamo-snapshot-snap1");
  });

  it("makes the first tab active when the active request tab went", () => {
    seed(1, [table, requestWithFolder], "request-a-r");
    migrateStoredTabs(store);
    expect(store.json("corvabel:activeTab")).toBe("arn:t");
  });

  it("survives unreadable values", () => {
    store.setItem("versions", "{broken");
    store.setItem("corvabel:tabs", "not json");
    migrateStoredTabs(store);
    expect(store.json("corvabel:tabs")).toEqual([]);
    expect(store.json("corvabel:activeTab")).toBeNull();
  });
});
