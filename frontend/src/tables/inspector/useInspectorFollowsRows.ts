import { useEffect } from "react";

import { useOptionalSecondarySidebar } from "../../lib/tabs/SecondarySidebarProvider";
import { itemValuesEqual } from "../editing/equality";
import { rowKeyOf } from "../rowKey";
import { isItemDisplay } from "./itemDisplay";

// After a re-read (a refresh, a commit) the inspected row of this table shows
// the item as now loaded, not the one it was focused with; once the rows
// shown have `settled` (no read under way) without that item (another query,
// a re-read without it), the inspector empties: nothing is edited there for
// an item the grid does not show.
export function useInspectorFollowsRows(tableArn: string, rowByKey: (rowKey: string) => Record<string, unknown> | undefined, settled: boolean): void {
  const sidebar = useOptionalSecondarySidebar();
  const display = sidebar?.activeDisplay ?? null;
  useEffect(() => {
    if (!sidebar || !display || !isItemDisplay(display) || display.metadata.tableArn !== tableArn) return;
    const row = rowByKey(rowKeyOf(display.data, display.metadata.schema));
    if (!row) {
      if (settled) sidebar.clearDisplay();
      return;
    }
    if (row !== display.data && !itemValuesEqual(row, display.data)) sidebar.setJsonData(display.name, row, display.metadata);
  }, [sidebar, display, tableArn, rowByKey, settled]);
}
