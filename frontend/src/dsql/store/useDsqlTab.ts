import { useCallback, useSyncExternalStore } from "react";

import { useIpc } from "../../lib/ipc/IpcProvider";
import { dsqlTabStore, type DsqlTabState, type DsqlTabStore } from "./tabStore";

// The process-wide DSQL tab store of the page's client.
export function useDsqlTabStore(): DsqlTabStore {
  return dsqlTabStore(useIpc());
}

// One tab's state, re-rendering only when that tab changes.
export function useDsqlTabState(tabId: string): DsqlTabState {
  const store = useDsqlTabStore();
  const subscribe = useCallback((listener: () => void) => store.subscribe(listener), [store]);
  const read = useCallback(() => store.getTabState(tabId), [store, tabId]);
  return useSyncExternalStore(subscribe, read, read);
}
