// The one-time upgrade of the stored tab list to the current layout
// version, run before any screen exists.

import { canonicalSqlTab } from "./ids";
import { ACTIVE_TAB_KEY, TABS_KEY, TABS_LAYOUT_VERSION, VERSIONS_KEY, readJson, reviveLegacyNumbers, writeJson, type KeyValueStore } from "./storage";
import type { Tab } from "./types";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The item values of a table tab's staged changes with the exact numbers
// that layouts below 5 stored as maps read back as numbers. Only the items
// are touched: they are what a commit writes to the table.
function reviveStagedNumbers(tab: unknown): unknown {
  if (!isRecord(tab) || tab.type !== "table" || !isRecord(tab.stagedUpdates)) return tab;
  const staged: Record<string, unknown> = {};
  for (const [rowKey, change] of Object.entries(tab.stagedUpdates)) {
    if (!isRecord(change)) {
      staged[rowKey] = change;
      continue;
    }
    const revived = { ...change };
    if ("originalData" in change) revived.originalData = reviveLegacyNumbers(change.originalData);
    if ("updatedData" in change) revived.updatedData = reviveLegacyNumbers(change.updatedData);
    staged[rowKey] = revived;
  }
  return { ...tab, stagedUpdates: staged };
}

// Upgrades a list stored at `version`: below 1 request tabs without a
// folder path go; below 2 every request tab goes (their layout changed
// entirely); below 3 sql tabs take their canonical id; below 4 a sql tab's
// `outputFormat` becomes `artifactFormat`; below 5 staged item values get
// back the exact numbers the older writer stored as maps.
export function migrateTabList(list: unknown[], version: number): unknown[] {
  let tabs = list;
  const isRequest = (tab: unknown) => isRecord(tab) && tab.type === "request";
  const isSql = (tab: unknown): tab is Tab => isRecord(tab) && tab.type === "sql";
  if (version < 1) tabs = tabs.filter((tab) => !isRequest(tab) || (isRecord(tab) && typeof tab.folderPath === "string" && tab.folderPath !== ""));
  if (version < 2) tabs = tabs.filter((tab) => !isRequest(tab));
  if (version < 3) tabs = tabs.map((tab) => (isSql(tab) && typeof tab.id === "string" ? canonicalSqlTab(tab) : tab));
  if (version < 4) {
    tabs = tabs.map((tab) => {
      if (!isSql(tab) || !("outputFormat" in tab) || tab.artifactFormat !== undefined) return tab;
      const { outputFormat, ...rest } = tab;
      return { ...rest, artifactFormat: outputFormat };
    });
  }
  if (version < 5) tabs = tabs.map(reviveStagedNumbers);
  return tabs;
}

function pathOf(tab: unknown): unknown {
  return isRecord(tab) ? tab.path : undefined;
}

function idOf(tab: unknown): unknown {
  return isRecord(tab) ? tab.id : undefined;
}

// Runs the migration against `store`: the tab list and the active id come
// out at the current layout version, and "versions" is always written back.
export function migrateStoredTabs(store: KeyValueStore): void {
  const versionsRead = readJson<unknown>(store, VERSIONS_KEY, {});
  const versions: Record<string, unknown> = isRecord(versionsRead) ? { ...versionsRead } : {};
  const storedList = readJson<unknown>(store, TABS_KEY, []);
  const list = Array.isArray(storedList) ? storedList : [];
  const tabsVersion = typeof versions[TABS_KEY] === "number" ? (versions[TABS_KEY] as number) : 0;

  const migrated = tabsVersion < TABS_LAYOUT_VERSION ? migrateTabList(list, tabsVersion) : list;
  if (tabsVersion !== TABS_LAYOUT_VERSION) {
    writeJson(store, TABS_KEY, migrated);
    versions[TABS_KEY] = TABS_LAYOUT_VERSION;
  }

  const storedActive = readJson<unknown>(store, ACTIVE_TAB_KEY, null);
  let active: unknown = storedActive;
  if (!migrated.some((tab) => idOf(tab) === active)) {
    const old = list.find((tab) => idOf(tab) === storedActive);
    const samePath = old === undefined ? undefined : migrated.find((tab) => pathOf(tab) === pathOf(old));
    active = samePath === undefined ? null : idOf(samePath);
  }
  if (active === null && migrated.length > 0) active = idOf(migrated[0]) ?? null;
  const activeVersion = typeof versions[ACTIVE_TAB_KEY] === "number" ? (versions[ACTIVE_TAB_KEY] as number) : 0;
  if (activeVersion < TABS_LAYOUT_VERSION || active !== storedActive) {
    writeJson(store, ACTIVE_TAB_KEY, active);
    versions[ACTIVE_TAB_KEY] = TABS_LAYOUT_VERSION;
  }
  writeJson(store, VERSIONS_KEY, versions);
}
