import { useMemo, useRef } from "react";

import type { PaletteItem } from "../lib/area/palette";
import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { orderCatalog } from "./catalog/catalog";
import { useLoadedCatalogs } from "./catalog/queries";
import { clusterDisplayName, dsqlConnections } from "./connections";
import { clusterOf, clusterRecords, parseClusterArn } from "./connections/arn";
import { useDsqlOpenActions } from "./DsqlOpenActions";

// The palette's DSQL entries: a console per saved connection, then the
// tables and views of each catalogue already loaded.
export function useDsqlPaletteItems(): PaletteItem[] {
  const connections = useAppStateSelector((s) => s.dsqlConnections);
  const clusters = useAppStateSelector((s) => s.dsqlClusters);
  const catalogs = useLoadedCatalogs();
  // The items call the newest open actions: the list changes only with what it lists.
  const dsql = useDsqlOpenActions();
  const latest = useRef(dsql);
  latest.current = dsql;
  return useMemo(() => {
    const items: PaletteItem[] = [];
    const records = clusterRecords(clusters);
    for (const connection of dsqlConnections(connections)) {
      const name = clusterDisplayName(connection, clusters);
      const region = clusterOf(records, connection.clusterArn, connection.profileName)?.region || parseClusterArn(connection.clusterArn)?.region || "";
      items.push({
        id: `dsql-${connection.id}`,
        type: "dsql",
        group: "dsql",
        label: `${name} · console`,
        subLabel: `New console as ${connection.role ?? ""}`,
        detail: [connection.profileName, region].filter((p) => p).join(" · "),
        ...(region ? { badge: region } : {}),
        run: () => latest.current.openConnection(connection),
      });
      const catalog = catalogs.get(connection.id);
      if (!catalog) continue;
      for (const schema of orderCatalog(catalog))
        for (const relation of schema.relations)
          items.push({
            id: `dsql-${connection.id}-${schema.name}.${relation.name}`,
            type: "dsql",
            group: "dsql",
            label: relation.name,
            subLabel: `${schema.name} · ${name} as ${connection.role ?? ""}`,
            run: () => latest.current.openTable(connection, { schema: schema.name, table: relation.name }),
          });
    }
    return items;
  }, [connections, clusters, catalogs]);
}
