import { useEffect, useMemo, useRef } from "react";

import { useTabs } from "../lib/tabs/TabProvider";
import { requestPaletteEntries, openTabFor, tabFromSnapshot, type RequestPaletteEntry } from "./model";
import { useDiscovery } from "./useDiscovery";

export interface PaletteRequest extends RequestPaletteEntry {
  run: () => void;
}

// The command palette's request entries: one per request of every
// collection, kept current with the collections on disk. Choosing one
// activates its open tab, else opens it.
export function usePaletteRequests(): PaletteRequest[] {
  const { discovery, error } = useDiscovery("Unable to load requests.");
  const tabsValue = useTabs();
  const latest = useRef(tabsValue);
  latest.current = tabsValue;
  useEffect(() => {
    if (error) console.warn(error);
  }, [error]);
  return useMemo(
    () =>
      requestPaletteEntries(discovery).map((entry) => ({
        ...entry,
        run: () => {
          const { tabs, addTab, setActiveTab } = latest.current;
          const open = openTabFor(tabs, entry.snapshot.path);
          if (open) setActiveTab(open.id);
          else addTab(tabFromSnapshot(entry.snapshot));
        },
      })),
    [discovery],
  );
}
