// What the tab strip calls each tab: a label that tells it apart from the
// other open tabs of the same name, and, for its hover, the whole name with
// where the tab points. Pure.

import type { DsqlTab, Tab } from "./types";

// Where a tab points. `parts` can tell same-named tabs apart, the most
// telling first (a table's region before its profile); `where` is the line
// the hover shows of it (the profile and region, or the cluster).
export interface TabPlace {
  parts: readonly string[];
  where: string;
}

export type TabPlaceOf = (tab: Tab) => TabPlace | null;

export interface TabName {
  // The tab's own label.
  label: string;
  // What tells it apart from open tabs of the same label ("" when none is).
  qualifier: string;
  // The label and its qualifier as one text.
  full: string;
  // The hover: the whole name, then where the tab points.
  title: string;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const joined = (...parts: string[]) => parts.filter((part) => part !== "").join(" · ");

// The region of an ARN ("arn:aws:dynamodb:us-east-1:…" → "us-east-1").
export function arnRegion(arn: unknown): string {
  return text(arn).split(":")[3] ?? "";
}

// What the tab record itself tells of where it points; the screens' areas
// may know more (a DSQL tab's cluster is its connection's).
export function recordPlace(tab: Tab): TabPlace {
  switch (tab.type) {
    case "table": {
      const region = arnRegion(tab.tableArn);
      return { parts: [region, tab.profile], where: joined(tab.profile, region) };
    }
    case "athena": {
      const region = text(tab.region);
      const database = text(tab.databaseName);
      const catalog = text(tab.catalogName);
      return { parts: [database, region, tab.profile, catalog], where: joined(tab.profile, region, [catalog, database].filter(Boolean).join(".")) };
    }
    case "sql": {
      const region = arnRegion(tab.tableArn);
      return { parts: [region, text(tab.sourceId)], where: joined(text(tab.tableName), region) };
    }
    case "dsql": {
      const target = (tab as DsqlTab).target;
      return { parts: [target?.kind === "table" ? text(target.schema) : "", tab.profile], where: tab.profile };
    }
    case "request":
      return { parts: [text(tab.folder), text(tab.folderPath)], where: text(tab.folderPath) };
    default:
      return { parts: [], where: "" };
  }
}

// The names of `tabs`. Tabs sharing a label get, in order, those parts of
// their places that differ among them, until each is told apart (or the
// parts run out).
export function tabNames(tabs: readonly Tab[], placeOf: TabPlaceOf = recordPlace): Map<string, TabName> {
  const places = new Map(tabs.map((tab) => [tab.id, placeOf(tab) ?? recordPlace(tab)]));
  const byLabel = new Map<string, Tab[]>();
  for (const tab of tabs) byLabel.set(tab.label, [...(byLabel.get(tab.label) ?? []), tab]);
  const names = new Map<string, TabName>();
  for (const [label, group] of byLabel) {
    const parts = group.map((tab) => places.get(tab.id)!.parts);
    const chosen: number[] = [];
    const keyOf = (at: number) => chosen.map((index) => parts[at]![index] ?? "").join("\u0000");
    const apart = () => new Set(group.map((_, at) => keyOf(at))).size === group.length;
    const longest = Math.max(0, ...parts.map((list) => list.length));
    for (let index = 0; group.length > 1 && index < longest && !apart(); index++) {
      if (new Set(parts.map((list) => list[index] ?? "")).size > 1) chosen.push(index);
    }
    group.forEach((tab, at) => {
      const qualifier = joined(...chosen.map((index) => parts[at]![index] ?? ""));
      const full = joined(label, qualifier);
      names.set(tab.id, { label, qualifier, full, title: [full, places.get(tab.id)!.where].filter((line) => line !== "").join("\n") });
    });
  }
  return names;
}
