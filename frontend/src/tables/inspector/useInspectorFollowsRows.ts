import { useEffect } from "react";

import { useOptionalSecondarySidebar } from "../../lib/tabs/SecondarySidebarProvider";
import { itemValuesEqual } from "../editing/equality";
import { rowKeyOf } from "../rowKey";
import { isItemDisplay } from "./itemDisplay";

// After a re-read (a refresh, a commit) the inspected row of this table shows
// the item as now loaded, not the one it was focused with.
export function useInspectorFollowsRows(tableArn: string, rowByKey: (rowKey: string) => Record<string, unknown> | undefined): void {
  const sidebar = useOptionalSecondarySidebar();
  const display = sidebar?.activeDisplay ?? null;
  useEffect(() => {
    if (!sidebar || !display || !isItemDisplay(display) || display.metadata.tableArn !== tableArn) return;
    const row = rowByKey(rowKeyOf(display.data, display.metadata.schema));
    if (row && row !== display.data && !itemValuesEqual(row, display.data)) sidebar.setJsonData(display.name, row, display.metadata);
  }, [sidebar, display, tableArn, rowByKey]);
}
