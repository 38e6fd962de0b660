import { beforeEach, describe, expect, it } from "vitest";

import { LosslessNumber } from "../ipc/json";
import { migrateStoredTabs } from "./migration";
import { readJson } from "./storage";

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
    ["v4 keeps the list's tabs", 4, [requestWithFolder, table], ["request-a-r", "arn:t"]],
    ["v5 leaves the list alone", 5, [requestWithFolder, table], ["request-a-r", "arn:t"]],
  ])("%s", (_, version, tabs, ids) => {
    seed(version, tabs, null);
    migrateStoredTabs(store);
    expect(store.json("corvabel:tabs").map((tab: { id: string }) => tab.id)).toEqual(ids);
    expect(store.json("versions")).toEqual({ "corvabel:tabs": 5, "corvabel:activeTab": 5 });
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

  describe("staged item values stored before numbers were kept exactly", () => {
    const BIG = "12345678901234567890123456789012345678";
    // What the older writer stored for an exact number: the map of its fields.
    const legacy = (value: string) => ({ isLosslessNumber: true, value });
    const cases: Array<[string, unknown, unknown]> = [
      ["a 38-digit integer", legacy(BIG), new LosslessNumber(BIG)],
      ["a 25-digit decimal inside a list and a map", [{ d: legacy("0.1234567890123456789012345") }], [{ d: new LosslessNumber("0.1234567890123456789012345") }]],
      ["a plain number", 7, 7],
      // A double holds 5, so no exact number was ever kept for it: the user's own map.
      ["a map whose value a double holds", legacy("5"), legacy("5")],
      ["a map with a third member", { ...legacy(BIG), note: 1 }, { ...legacy(BIG), note: 1 }],
      ["a map whose flag is text", { isLosslessNumber: "true", value: BIG }, { isLosslessNumber: "true", value: BIG }],
      ["a map whose value is no number", legacy("12e"), legacy("12e")],
    ];
    const stagedTab = (value: unknown) => ({
      ...table,
      stagedUpdates: { '["a"]': { operationType: "Update", originalData: { pk: "a", v: value }, updatedData: { pk: "a", v: value, w: 1 }, originalTypes: {} } },
    });
    const restoredValues = () => {
      const [tab] = readJson<Array<{ stagedUpdates: Record<string, { originalData: { v: unknown }; updatedData: { v: unknown } }> }>>(store, "corvabel:tabs", []);
      const change = tab!.stagedUpdates['["a"]']!;
      return [change.originalData.v, change.updatedData.v];
    };

    it.each(cases)("reads %s back as what it stood for", (_, stored, expected) => {
      seed(4, [stagedTab(stored)], "arn:t");
      migrateStoredTabs(store);
      const [original, updated] = restoredValues();
      expect(original).toStrictEqual(expected);
      expect(updated).toStrictEqual(expected);
    });

    it("leaves such a map alone once stored by the exact writer", () => {
      seed(5, [stagedTab(legacy(BIG))], "arn:t");
      migrateStoredTabs(store);
      expect(restoredValues()).toStrictEqual([legacy(BIG), legacy(BIG)]);
    });
  });

  it("survives unreadable values", () => {
    store.setItem("versions", "{broken");
    store.setItem("corvabel:tabs", "not json");
    migrateStoredTabs(store);
    expect(store.json("corvabel:tabs")).toEqual([]);
    expect(store.json("corvabel:activeTab")).toBeNull();
  });
});
