import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { useTabs } from "./TabProvider";

export interface InspectorEntry {
  name: string;
  type: "json";
  data: unknown;
  metadata?: unknown;
  // The one result the row shown belongs to (a query run's rows), when it
  // came from such a result: once another result is shown, it is gone.
  scope?: string;
}

interface SecondarySidebarValue {
  activeDisplay: InspectorEntry | null;
  setJsonData: (name: string, data: unknown, metadata?: unknown, scope?: string) => void;
  clearDisplay: () => void;
}

const SecondarySidebarContext = createContext<SecondarySidebarValue | null>(null);

// What the inspector shows, per tab; entries of closed tabs are dropped.
export function SecondarySidebarProvider({ children }: { children: ReactNode }) {
  const { tabs, activeTabId } = useTabs();
  const [entries, setEntries] = useState<Record<string, InspectorEntry | null>>({});

  useEffect(() => {
    setEntries((current) => {
      const open = new Set(tabs.map((tab) => tab.id));
      const kept = Object.entries(current).filter(([id]) => open.has(id));
      return kept.length === Object.keys(current).length ? current : Object.fromEntries(kept);
    });
  }, [tabs]);

  const setJsonData = useCallback(
    (name: string, data: unknown, metadata?: unknown, scope?: string) => {
      if (activeTabId === null) return;
      setEntries((current) => ({ ...current, [activeTabId]: { name, type: "json", data, metadata, ...(scope !== undefined ? { scope } : {}) } }));
    },
    [activeTabId],
  );
  const clearDisplay = useCallback(() => {
    if (activeTabId === null) return;
    setEntries((current) => ({ ...current, [activeTabId]: null }));
  }, [activeTabId]);

  const value = useMemo(
    () => ({ activeDisplay: activeTabId === null ? null : (entries[activeTabId] ?? null), setJsonData, clearDisplay }),
    [activeTabId, entries, setJsonData, clearDisplay],
  );
  return <SecondarySidebarContext.Provider value={value}>{children}</SecondarySidebarContext.Provider>;
}

export function useSecondarySidebar(): SecondarySidebarValue {
  const value = useContext(SecondarySidebarContext);
  if (!value) throw new Error("useSecondarySidebar must be used within a SecondarySidebarProvider");
  return value;
}

// For components that also live outside the workspace (the grid): null there.
export function useOptionalSecondarySidebar(): SecondarySidebarValue | null {
  return useContext(SecondarySidebarContext);
}
