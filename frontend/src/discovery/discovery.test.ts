import { describe, expect, it } from "vitest";

import { applyMessage, newGrid, servicesToSearch, signInEnded } from "./grid";
import { awsRegions, groupRegions, pickerCountLine, pickerRegions, regionShortName, startingRegions, toggleRegion } from "./regions";
import {
  chooseWorkgroup,
  filterItems,
  firstScript,
  initialExpansion,
  pickerCountLine as itemCountLine,
  readRegionView,
  readWorkgroup,
  resultsFooter,
  sortItems,
} from "./results";

describe("region catalogue", () => {
  it("holds 36 regions in ten groups, first-appearance order", () => {
    expect(awsRegions).toHaveLength(36);
    expect(groupRegions(awsRegions).map((g) => g.group)).toEqual([
      "US", "Africa", "Asia Pacific", "Canada", "Europe", "Israel", "Mexico", "Middle East", "South America", "AWS GovCloud",
    ]);
    expect(regionShortName(awsRegions[0]!)).toBe("N. Virginia");
  });

  it("lists each group's regions by name", () => {
    for (const { group, regions } of groupRegions(awsRegions)) {
      const names = regions.map((r) => r.RegionName);
      expect(names, group).toEqual([...names].sort((a, b) => a.localeCompare(b, "en")));
    }
  });

  it.each([
    [[], ["eu-west-1"], "us-east-1", false, ["eu-west-1"]],
    [["ap-south-1", "eu-west-1"], ["eu-west-1"], "us-east-1", false, ["ap-south-1", "eu-west-1"]],
    [[], [], "us-east-1", false, ["us-east-1"]],
    [[], null, null, false, []],
    [["ap-south-1", "eu-west-1"], null, null, true, ["ap-south-1"]],
  ])("starts from url %j, remembered %j, default %s, local %s", (url, remembered, fallback, local, expected) => {
    expect(startingRegions(url, remembered, fallback, local)).toEqual(expected);
  });

  it("toggles, in single mode replacing, and filters by code or name", () => {
    expect(toggleRegion(["a"], "b", false)).toEqual(["a", "b"]);
    expect(toggleRegion(["a"], "b", true)).toEqual(["b"]);
    expect(toggleRegion(["a", "b"], "a", true)).toEqual(["b"]);
    const tokyo = pickerRegions([], " Tokyo ", false);
    expect(tokyo.map((r) => r.RegionCode)).toEqual(["ap-northeast-1"]);
    expect(pickerCountLine([], " Tokyo ", false, tokyo.length)).toBe("1 of 36 Regions match “tokyo”");
    expect(pickerCountLine(["us-east-1"], "", true, 1)).toBe("Showing the 1 selected Region");
    expect(pickerRegions(["eu-west-1"], "eu", true).map((r) => r.RegionCode)).toEqual(["eu-west-1"]);
  });
});

describe("grid", () => {
  it("searches DynamoDB alone in the first region for a local endpoint", () => {
    expect(servicesToSearch(true, ["us-east-1", "eu-west-1", "ap-south-1"])).toEqual({ regions: ["us-east-1"], services: ["dynamodb"] });
    expect(servicesToSearch(false, ["us-east-1"]).services).toEqual(["dynamodb", "dsql", "athena"]);
  });

  it("keeps count and pages unless sent and drops unknown cells", () => {
    let grid = newGrid(["us-east-1"], ["dynamodb"]);
    grid = applyMessage(grid, { region: "us-east-1", service: "dynamodb", status: "running", count: 100, pages: 1 });
    grid = applyMessage(grid, { region: "us-east-1", service: "dynamodb", status: "failed", error: { awsErrorCode: "ExpiredTokenException", message: "x", userMessage: "x", service: "dynamodb", operation: "ListTables", failureKind: "service" } });
    expect(applyMessage(grid, { region: "eu-west-1", service: "dynamodb", status: "done" })).toBe(grid);
    expect(grid.cells["us-east-1/dynamodb"]).toMatchObject({ status: "failed", count: 100, pages: 1, partial: false });
    expect(signInEnded(grid)).toBe(true);
  });
});

describe("picker and results", () => {
  const items = [
    { key: "1", name: "orders", region: "us-east-1" },
    { key: "2", name: "Audit", region: "eu-west-1" },
    { key: "3", name: "orders", region: "ap-south-1" },
  ];
  it("sorts by name then region, filters on name or region", () => {
    expect(sortItems(items).map((i) => i.key)).toEqual(["2", "3", "1"]);
    expect(filterItems(items, "AUD").map((i) => i.key)).toEqual(["2"]);
    expect(filterItems(items, "eu-").map((i) => i.key)).toEqual(["2"]);
    expect(itemCountLine(120, 120, ["table", "tables"], "", true)).toBe("120 tables, A to Z · showing the first 50");
    expect(itemCountLine(1200, 3, ["table", "tables"], " ord ", false)).toBe("3 of 1,200 tables match “ord”");
    // The count agrees in number.
    expect(itemCountLine(1, 1, ["table", "tables"], "", false)).toBe("1 table, A to Z");
    expect(itemCountLine(1, 1, ["table", "tables"], "a", false)).toBe("1 of 1 table matches “a”");
  });

  it("picks the first ready workgroup and says why primary was passed over", () => {
    const wg = (name: string, extra: Record<string, unknown>) => readWorkgroup({ id: name, name, region: "us-east-1", state: "ENABLED", ...extra });
    const groups = [
      wg("primary", { isQueryReady: false }),
      wg("analytics", { isQueryReady: true, hasOutputLocation: true, outputLocationRedacted: "s3://results/" }),
      wg("spark", { isSpark: true, isQueryReady: true }),
    ];
    const choice = chooseWorkgroup(groups, "us-east-1", null);
    expect(choice.chosen?.name).toBe("analytics");
    expect(choice.title).toBe("Queries in us-east-1 run in the analytics workgroup");
    expect(choice.text).toEqual(["primary has no place to save results, so Corvabel picked analytics.", "Results go to s3://results/."]);
    expect(choice.ordered.map((w) => w.name)).toEqual(["analytics", "primary", "spark"]);
    expect(chooseWorkgroup(groups, "us-east-1", "primary").text).toEqual(["primary isn’t ready to run queries and save results."]);
    expect(chooseWorkgroup([], "eu-west-1", null).title).toBe("No workgroup in eu-west-1 can save results");
  });

  it("writes the first script with quoted names, public first, tables before views", () => {
    const relations = [
      { schema: "app", name: "a", kind: "table" },
      { schema: "public", name: "v", kind: "view" },
      { schema: "public", name: 'my "t"', kind: "table" },
    ];
    expect(firstScript("orders", "us-east-1", "admin", relations)).toBe(
      '-- Connected to orders (us-east-1) as admin.\n-- Your tables are in the sidebar. Try a first query:\nSELECT *\nFROM "public"."my ""t"""\nLIMIT 20;\n',
    );
    expect(firstScript("orders", null, "reader", null)).toBe("-- Connected to orders as reader.\n");
  });

  it("expands the regions worth showing unless more than 2,000 tables came back", () => {
    const region = (code: string, n: number) =>
      readRegionView({ region: code, dynamodb: { tables: Object.fromEntries(Array.from({ length: n }, (_, i) => [`arn${i}`, { name: `t${i}`, arn: `arn${i}` }])), error: null } });
    const some = [region("us-east-1", 1500), region("eu-west-1", 500), region("ap-south-1", 0)];
    expect([...initialExpansion(some)]).toEqual(["us-east-1", "eu-west-1"]);
    expect(initialExpansion([...some, region("sa-east-1", 1)]).size).toBe(0);
    expect(resultsFooter(some)).toBe("Total regions: 3 | Successful: 3 | Total tables: 2000");
  });
});
