import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";

import { useAppStateSelector } from "../../lib/state/AppStateProvider";
import { queryKeys } from "../../lib/state/queryKeys";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { connectionEntries } from "../connections/tree";
import { useDsqlTabStore } from "../store/useDsqlTab";
import { connectionIdentity } from "./catalog";
import { reloadCatalog } from "./queries";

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
      }),
    [store, client, ipc],
  );
  return null;
}
