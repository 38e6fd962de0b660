import { snapshotSource } from "../lib/tabs/sources";
import type { Tab } from "../lib/tabs/types";

// The title bar's text for a snapshot's SQL tab. The tab's label also
// carries the snapshot's time; the title names the table.
export function SnapshotTitle({ tab }: { tab: Tab }) {
  const tableName = typeof tab.tableName === "string" ? tab.tableName : tab.label;
  return `${snapshotSource(typeof tab.sourceType === "string" ? tab.sourceType : undefined).label} - ${tableName}`;
}
