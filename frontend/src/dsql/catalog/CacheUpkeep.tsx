import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";

import { useAppStateSelector } from "../../lib/state/AppStateProvider";
import { queryKeys } from "../../lib/state/queryKeys";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { connectionEntries } from "../connections/tree";
import { useDsqlTabStore } from "../store/useDsqlTab";
import { connectionIdentity } from "./catalog";
import { reloadCatalog } from "./queries";

// Table views not on screen when their rows may have changed: cut to their
// first page and marked stale, so the next showing reads that page afresh
// (views on screen reload themselves).
export function cutUnshownTableViews(client: QueryClient, matches: (key: readonly unknown[]) => boolean): void {
  for (const query of client.getQueryCache().findAll({ queryKey: ["dsql"] })) {
    const key = query.queryKey;
    if (key[2] !== "table-pages" || !matches(key) || query.getObserversCount() > 0) continue;
    const data = query.state.data as { pages: unknown[]; pageParams: unknown[] } | undefined;
    if (data && data.pages.length > 1) client.setQueryData(key, { pages: data.pages.slice(0, 1), pageParams: data.pageParams.slice(0, 1) });
    void client.invalidateQueries({ queryKey: key, exact: true, refetchType: "none" });
  }
}

// Keeps the cached catalogues and descriptions true to their connections: a
// connection that went drops its entries, one that names another profile,
// cluster or role resets them, and a schema change describes afresh and
// reloads the catalogue.
export function DsqlCacheUpkeep() {
  const ipc = useIpc();
  const client = useQueryClient();
  const store = useDsqlTabStore();
  const status = useAppStateSelector((s) => s.status);
  const records = useAppStateSelector((s) => s.dsqlConnections);
  const known = useRef<Map<string, string> | null>(null);

  useEffect(() => {
    if (status !== "resolved") return;
    const now = new Map(connectionEntries(records).map((c) => [c.id, connectionIdentity(c)]));
    const before = known.current;
    known.current = now;
    if (!before) return;
    for (const [id, identity] of before) {
      if (!now.has(id)) client.removeQueries({ queryKey: queryKeys.dsql(id) });
      else if (now.get(id) !== identity) void client.resetQueries({ queryKey: queryKeys.dsql(id) });
    }
  }, [status, records, client]);

  useEffect(
    () =>
      store.onSchemaChanged((connectionId) => {
        const descriptions = queryKeys.dsqlDescription(connectionId);
        void client.cancelQueries({ queryKey: descriptions }).then(() => client.invalidateQueries({ queryKey: descriptions }));
        void reloadCatalog(client, ipc, connectionId);
        cutUnshownTableViews(client, (key) => key[1] === connectionId);
      }),
    [store, client, ipc],
  );
  useEffect(() => store.onTabRowsMayHaveChanged((tabId) => cutUnshownTableViews(client, (key) => key[3] === tabId)), [store, client]);
  return null;
}
