import { useMemo, useRef } from "react";

import type { PaletteItem } from "../lib/area/palette";
import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { athenaTableList } from "../lib/state/stateRecords";
import { useTabConstructors } from "../lib/tabs/TabProvider";

// The palette's Athena tables, each opening its editor.
export function useAthenaPaletteItems(): PaletteItem[] {
  const athenaTables = useAppStateSelector((s) => s.athenaTables);
  // The items call the newest tab constructors: the list changes only with the tables.
  const constructors = useTabConstructors();
  const latest = useRef(constructors);
  latest.current = constructors;
  return useMemo(
    () =>
      athenaTableList(athenaTables).map((table) => {
        const database = table.databaseName ?? "";
        const catalog = table.catalogName ?? "";
        return {
          id: `athena-${table.id}`,
          type: "athena",
          group: "athena" as const,
          label: table.name,
          subLabel: `${database} / ${catalog}`,
          detail: [`${database} / ${catalog}`, table.profile, table.accountId].filter((p) => p).join(" · "),
          badge: table.region,
          run: () => latest.current.newAthenaTab(table),
        };
      }),
    [athenaTables],
  );
}
