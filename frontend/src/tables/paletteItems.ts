import { useMemo, useRef } from "react";

import type { PaletteItem } from "../lib/area/palette";
import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { dynamoTableList } from "../lib/state/stateRecords";
import { tableTabId } from "../lib/tabs/ids";
import { useTabConstructors } from "../lib/tabs/TabProvider";

// The palette's DynamoDB tables, each opening its table's tab.
export function useTablePaletteItems(): PaletteItem[] {
  const databases = useAppStateSelector((s) => s.databases);
  // The tab constructors change with every tab change; the items call their
  // newest versions, so the list (and the index over it) changes only with
  // the tables.
  const constructors = useTabConstructors();
  const latest = useRef(constructors);
  latest.current = constructors;
  return useMemo(
    () =>
      dynamoTableList(databases).map((table) => ({
        // One entry per profile: profiles of one account list the same ARN.
        id: tableTabId(table.profile, table.arn),
        type: "dynamodb",
        group: "dynamodb" as const,
        label: table.name,
        subLabel: table.profile,
        badge: table.region,
        run: () => latest.current.newTableTab(table),
      })),
    [databases],
  );
}
