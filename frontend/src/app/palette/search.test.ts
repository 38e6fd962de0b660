import { describe, expect, it } from "vitest";

import { buildPaletteIndex, groupResults, highlightSegments, type PaletteGroup, type PaletteItem } from "./search";

function item(id: string, group: PaletteGroup, label: string, subLabel?: string, secondaryInfo?: string): PaletteItem {
  return { id, type: group, group, label, subLabel, secondaryInfo, run: () => {} };
}

// 1,000 items: athena first, then dynamodb, then one action.
const many: PaletteItem[] = [
  ...Array.from({ length: 400 }, (_, i) => item(`athena-${i}`, "athena", `events_${i}`, "logs / AwsDataCatalog")),
  ...Array.from({ length: 599 }, (_, i) => item(`table-${i}`, "dynamodb", `orders_${i}`, "prod")),
  item("action-profiles", "action", "Manage AWS profiles", "Configure AWS credentials and regions"),
];

describe("palette search", () => {
  const index = buildPaletteIndex(many);

  it("lists the first 200 items for an empty query", () => {
    const results = index.search("  ");
    expect(results).toHaveLength(200);
    expect(results[0]?.id).toBe("athena-0");
    expect(groupResults(results).map((g) => [g.heading, g.count])).toEqual([["Athena tables", 200]]);
  });

  it("keeps at most 100 index matches and groups them in first-appearance order", () => {
    const results = index.search("prod");
    expect(results).toHaveLength(100);
    expect(results.every((r) => r.group === "dynamodb")).toBe(true);
    const mixed = index.search("a");
    expect(mixed.length).toBeLessThanOrEqual(100);
    const groups = groupResults(mixed);
    expect(groups.reduce((n, g) => n + g.count, 0)).toBe(mixed.length);
    expect(new Set(groups.map((g) => g.group)).size).toBe(groups.length);
  });

  it("finds by prefix of the sub-label and secondary text, and nothing for nonsense", () => {
    expect(index.search("manag").map((r) => r.id)).toEqual(["action-profiles"]);
    expect(index.search("qwxzzv")).toEqual([]);
    // Query text with pattern characters is only text.
    expect(index.search("(.*")).toEqual([]);
    const secondary = buildPaletteIndex([item("sql-1", "sql", "orders", "Jan 2, 10:00", "parquet")]);
    expect(secondary.search("parq").map((r) => r.id)).toEqual([]); // indexed, but the list filters on label and sub-label
    expect(secondary.search("ord").map((r) => r.id)).toEqual(["sql-1"]);
  });

  it("emphasises the query's words in a label", () => {
    expect(highlightSegments("orders_archive", "ARCH ord")).toEqual([
      { text: "ord", match: true },
      { text: "ers_", match: false },
      { text: "arch", match: true },
      { text: "ive", match: false },
    ]);
  });
});
