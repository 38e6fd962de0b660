import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { useTabs } from "../../lib/tabs/TabProvider";

export type TableMode = "scan" | "query";

export interface TableSelection {
  selectedRowKeys: readonly string[];
  focusedRowKey: string | null;
}

export interface TableSelectionValue {
  getSelection: (tabId: string, mode: TableMode) => TableSelection;
  setSelectedRowKeys: (tabId: string, mode: TableMode, keys: readonly string[]) => void;
  setFocusedRowKey: (tabId: string, mode: TableMode, key: string | null) => void;
  clearSelection: (tabId: string, mode: TableMode) => void;
  clearTabSelection: (tabId: string) => void;
}

const EMPTY: TableSelection = { selectedRowKeys: [], focusedRowKey: null };

type Entries = Readonly<Record<string, Readonly<Record<string, TableSelection>>>>;

const TableSelectionContext = createContext<TableSelectionValue | null>(null);

// The selected and focused rows of every open table tab, per mode: they
// outlive the screen (switching tabs) and go with the tab.
export function TableSelectionProvider({ children }: { children: ReactNode }) {
  const { tabs } = useTabs();
  const [entries, setEntries] = useState<Entries>({});

  useEffect(() => {
    setEntries((current) => {
      const open = new Set(tabs.map((tab) => tab.id));
      const kept = Object.entries(current).filter(([id]) => open.has(id));
      return kept.length === Object.keys(current).length ? current : Object.fromEntries(kept);
    });
  }, [tabs]);

  const change = useCallback((tabId: string, mode: TableMode, patch: (selection: TableSelection) => TableSelection) => {
    setEntries((current) => {
      const before = current[tabId]?.[mode] ?? EMPTY;
      const after = patch(before);
      if (after === before) return current;
      return { ...current, [tabId]: { ...current[tabId], [mode]: after } };
    });
  }, []);

  const value = useMemo<TableSelectionValue>(
    () => ({
      getSelection: (tabId, mode) => entries[tabId]?.[mode] ?? EMPTY,
      setSelectedRowKeys: (tabId, mode, keys) =>
        change(tabId, mode, (selection) => (sameKeys(selection.selectedRowKeys, keys) ? selection : { ...selection, selectedRowKeys: [...keys] })),
      setFocusedRowKey: (tabId, mode, key) =>
        change(tabId, mode, (selection) => (selection.focusedRowKey === key ? selection : { ...selection, focusedRowKey: key })),
      clearSelection: (tabId, mode) => change(tabId, mode, (selection) => (selection === EMPTY ? selection : EMPTY)),
      clearTabSelection: (tabId) =>
        setEntries((current) => {
          if (!(tabId in current)) return current;
          const { [tabId]: _dropped, ...rest } = current;
          return rest;
        }),
    }),
    [entries, change],
  );
  return <TableSelectionContext.Provider value={value}>{children}</TableSelectionContext.Provider>;
}

function sameKeys(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((key, i) => key === b[i]);
}

export function useTableSelection(): TableSelectionValue {
  const value = useContext(TableSelectionContext);
  if (!value) throw new Error("useTableSelection must be used within a TableSelectionProvider");
  return value;
}
