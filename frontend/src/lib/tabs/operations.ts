// The tab list's operations as pure functions: the provider applies them
// and navigates to the path they name.

import { canonicalSqlTab, canonicalTableTab, withKindDefaults } from "./ids";
import { normalizeTab } from "./normalize";
import type { Tab } from "./types";

export interface TabListState {
  tabs: Tab[];
  activeTabId: string | null;
}

export interface TabListChange extends TabListState {
  navigateTo: string | null;
}

// Adds `tab` unless a tab with its (canonical) id is open; either way it
// becomes active and the app goes to the given tab's path.
export function addTabTo(state: TabListState, tab: Tab): TabListChange {
  const identified = tab.type === "sql" ? canonicalSqlTab(tab) : tab.type === "table" ? canonicalTableTab(tab) : tab;
  const exists = state.tabs.some((open) => open.id === identified.id);
  const tabs = exists ? state.tabs : [...state.tabs, normalizeTab(withKindDefaults(identified))];
  return { tabs, activeTabId: identified.id, navigateTo: tab.path };
}

// Removes tab `id`. When it was active, the last remaining tab (not the
// neighbour) becomes active; with none left, the app goes home.
export function removeTabFrom(state: TabListState, id: string): TabListChange {
  const tabs = state.tabs.filter((tab) => tab.id !== id);
  if (tabs.length === state.tabs.length) return { ...state, navigateTo: null };
  if (state.activeTabId !== id) return { tabs, activeTabId: state.activeTabId, navigateTo: null };
  const last = tabs[tabs.length - 1];
  return { tabs, activeTabId: last ? last.id : null, navigateTo: last ? last.path : "/" };
}

// A tab may be closed unless it is gone or a request run is under way in it.
export function mayClose(tabs: readonly Tab[], id: string): boolean {
  const tab = tabs.find((open) => open.id === id);
  return tab !== undefined && !(tab.type === "request" && tab.wexlRunning === true);
}

// Merges `patch` into tab `id` when it is of `kind` (any kind when null);
// the same list comes back when nothing would change.
export function patchTab(tabs: Tab[], id: string, kind: Tab["type"] | null, patch: Record<string, unknown>, onlyWhenDifferent = false): Tab[] {
  let changed = false;
  const next = tabs.map((tab) => {
    if (tab.id !== id || (kind !== null && tab.type !== kind)) return tab;
    if (onlyWhenDifferent && Object.entries(patch).every(([key, value]) => JSON.stringify(tab[key]) === JSON.stringify(value))) return tab;
    changed = true;
    return { ...tab, ...patch };
  });
  return changed ? next : tabs;
}

// Tabs of `before` that are not in `after` (by id).
export function closedTabs(before: readonly Tab[], after: readonly Tab[]): Tab[] {
  const open = new Set(after.map((tab) => tab.id));
  return before.filter((tab) => !open.has(tab.id));
}
