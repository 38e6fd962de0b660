import { describe, expect, it } from "vitest";
import { CONVERSION_MESSAGE, readAthenaTabState, switchToFilter, switchToSql } from "./tabState";
import { automaticWorkgroup, offeredWorkgroups, workgroupList } from "./workgroups";

const filter = {
  columns: ["a"],
  where: { kind: "group", id: "g1", operator: "and", conditions: [{ kind: "condition", id: "c1", column: "a", operator: "equals", valueType: "number", value: "1", value2: "", values: [] }] },
  sort: null,
};

describe("Athena tab modes", () => {
  it("switches to SQL with the generated SQL and straight back without parsing", () => {
    const state = readAthenaTabState({ inputMode: "filter", filterParams: filter, queryText: "", lastGeneratedSql: "" });
    const toSql = switchToSql(state, "events");
    const generated = 'SELECT "a"\nFROM "events"\nWHERE "a" = 1';
    expect(toSql).toEqual({ patch: { inputMode: "sql", queryText: generated, lastGeneratedSql: generated } });
    const sql = "patch" in toSql ? toSql.patch : {};
    const back = switchToFilter({ ...state, ...sql }, "events", []);
    expect(back).toEqual({ patch: { inputMode: "filter", queryText: generated, lastGeneratedSql: generated } });
  });

  it("refuses SQL for a filter with an invalid value, with the run's message", () => {
    const at = { kind: "condition", id: "c1", column: "at", operator: "equals", valueType: "timestamp", value: "2024-01-01", value2: "", values: [] };
    const state = readAthenaTabState({ inputMode: "filter", filterParams: { columns: [], where: { ...filter.where, conditions: [at] }, sort: null } });
    expect(switchToSql(state, "events")).toEqual({ message: "Enter a valid timestamp for at. Expected form: YYYY-MM-DD hh:mm[:ss]." });
  });

  it("converts edited SQL back to a filter", () => {
    const state = readAthenaTabState({ inputMode: "sql", filterParams: filter, queryText: "select * from events where b = 'x'", lastGeneratedSql: "other" });
    const back = switchToFilter(state, "events", []);
    expect(back).toMatchObject({ patch: { inputMode: "filter", filterParams: { columns: [], where: { conditions: [{ column: "b", value: "x" }] } } } });
  });

  it("keeps a JOIN in SQL mode with the message", () => {
    const state = readAthenaTabState({ inputMode: "sql", filterParams: filter, queryText: "SELECT * FROM events JOIN x ON true", lastGeneratedSql: "" });
    expect(switchToFilter(state, "events", [])).toEqual({ message: CONVERSION_MESSAGE });
  });

  it("reads a malformed stored filter as the empty one", () => {
    expect(readAthenaTabState({ filterParams: { columns: "x" } }).filterParams).toEqual({ columns: [], where: null, sort: null });
  });
});

describe("workgroups", () => {
  const base = { profile: "dev", accountId: "1", region: "eu-west-1", isStale: false, isSpark: false, isQueryReady: true, state: "ENABLED" };
  const state = {
    dev: {
      "eu-west-1": [
        { ...base, id: "w1", name: "zeta" },
        { ...base, id: "w2", name: "spark", isSpark: true },
        { ...base, id: "w3", name: "alpha", isQueryReady: false },
        { ...base, id: "w4", name: "off", state: "DISABLED" },
        { ...base, id: "w5", name: "beta" },
        { ...base, id: "w6", name: "old", isStale: true },
        { ...base, id: "w7", name: "elsewhere", region: "us-east-1" },
        { ...base, id: "w8", name: "other-account", accountId: "2" },
      ],
    },
  };

  it("offers by rank, then name, and picks the first ready one", () => {
    const offered = offeredWorkgroups(workgroupList(state), { profile: "dev", accountId: "1", region: "eu-west-1" });
    expect(offered.map((w) => w.name)).toEqual(["beta", "zeta", "alpha", "spark", "off"]);
    expect(automaticWorkgroup(offered)).toBe("beta");
  });

  it("chooses none automatically when no workgroup is ready", () => {
    const offered = offeredWorkgroups(workgroupList([{ ...base, id: "w", name: "x", isQueryReady: false }]), base);
    expect(automaticWorkgroup(offered)).toBeNull();
  });
});
