import { useEffect, useMemo, useRef } from "react";

import { useTabs } from "../lib/tabs/TabProvider";
import { requestPaletteEntries, openTabFor, tabFromSnapshot, type RequestPaletteEntry } from "./model";
import { useDiscovery } from "./useDiscovery";
import { usePaletteOpen } from "../lib/area/palette";

export interface PaletteRequest extends RequestPaletteEntry {
  run: () => void;
}

// The command palette's request entries: one per request of every
// collection, kept current with the collections on disk. Choosing one
// activates its open tab, else opens it.
export const LIST_RETRY_HINT = " Reopen the command menu to try again.";
export const WATCH_FAILED = "Request changes cannot be watched. Reopen the command menu to refresh them.";

export function usePaletteRequests(): { requests: PaletteRequest[]; notices: readonly string[] } {
  const { discovery, error, watchError, reload } = useDiscovery("Unable to load requests.");
  const tabsValue = useTabs();
  const latest = useRef(tabsValue);
  latest.current = tabsValue;
  // Each opening of the palette reads the collections again, which is what
  // the notices promise.
  const open = usePaletteOpen();
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  const wasOpen = useRef(open);
  useEffect(() => {
    if (open && !wasOpen.current) reloadRef.current();
    wasOpen.current = open;
  }, [open]);
  const notices = useMemo(() => [...(error ? [error + LIST_RETRY_HINT] : []), ...(watchError ? [WATCH_FAILED] : [])], [error, watchError]);
  const requests = useMemo(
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
  return { requests, notices };
}
