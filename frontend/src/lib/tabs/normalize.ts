// Restoring a stored tab list: invalid values dropped, every kind brought to
// its canonical form, tabs with one id merged.

import { canonicalSqlTab, canonicalTableTab } from "./ids";
import { isTab, type DsqlTab, type Tab } from "./types";

// Brings an Athena tab's editor state to a usable form. The Athena editor
// owns the filter rules; it installs its own normaliser with
// setAthenaTabNormalizer, and until then the mode alone is fixed.
let athenaNormalizer: (tab: Tab) => Tab = (tab) => tab;

export function setAthenaTabNormalizer(normalizer: (tab: Tab) => Tab): void {
  athenaNormalizer = normalizer;
}

export function normalizeAthenaTab(tab: Tab): Tab {
  const queryText = typeof tab.queryText === "string" ? tab.queryText : "";
  const inputMode = tab.inputMode === "sql" || tab.inputMode === "filter" ? tab.inputMode : queryText !== "" ? "sql" : "filter";
  return athenaNormalizer({ ...tab, inputMode });
}

export function normalizeDsqlTab(tab: Tab): DsqlTab {
  const dsql = tab as DsqlTab;
  const kind = dsql.target?.kind;
  const target = kind === "console" || kind === "table" ? dsql.target : { kind: "console" as const };
  const inputMode = target.kind === "table" && dsql.inputMode === "filter" ? "filter" : "sql";
  const queryText = typeof dsql.queryText === "string" ? dsql.queryText : "";
  return { ...dsql, target, inputMode, queryText };
}

export function normalizeTab(tab: Tab): Tab {
  switch (tab.type) {
    case "table":
      return canonicalTableTab(tab);
    case "sql":
      return canonicalSqlTab(tab);
    case "athena":
      return normalizeAthenaTab(tab);
    case "dsql":
      return normalizeDsqlTab(tab);
    default:
      return tab;
  }
}

export interface RestoreResult {
  tabs: Tab[];
  activeTabId: string | null;
  changed: boolean;
  // The app should navigate here (the active tab was dropped or renamed).
  navigateTo: string | null;
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// The stored list as the provider uses it. `activeTabId` is the stored
// active id.
export function restoreTabs(stored: unknown, activeTabId: string | null): RestoreResult {
  const raw = Array.isArray(stored) ? stored : [];
  const valid = raw.filter(isTab);
  const normalized = valid.map((tab) => ({ original: tab, tab: normalizeTab(tab) }));

  // One tab per id: the first keeps its place; a later one that already
  // carried its canonical id takes that place when the first did not.
  const byId = new Map<string, number>();
  const merged: Array<{ original: Tab; tab: Tab }> = [];
  for (const entry of normalized) {
    const at = byId.get(entry.tab.id);
    if (at === undefined) {
      byId.set(entry.tab.id, merged.length);
      merged.push(entry);
      continue;
    }
    const first = merged[at]!;
    if (first.original.id !== first.tab.id && entry.original.id === entry.tab.id) merged[at] = entry;
  }
  const tabs = merged.map((entry) => entry.tab);
  const changed = raw.length !== tabs.length || !sameJson(raw, tabs);

  let active = activeTabId;
  let navigateTo: string | null = null;
  if (active !== null && !tabs.some((tab) => tab.id === active)) {
    const before = valid.find((tab) => tab.id === active);
    const renamed = before ? tabs.find((tab) => tab.path === normalizeTab(before).path) : undefined;
    if (renamed) {
      active = renamed.id;
    } else {
      // The active value was dropped: the last tab takes over.
      const last = tabs[tabs.length - 1];
      active = last ? last.id : null;
      navigateTo = last ? last.path : "/";
    }
  }
  return { tabs, activeTabId: active, changed, navigateTo };
}
