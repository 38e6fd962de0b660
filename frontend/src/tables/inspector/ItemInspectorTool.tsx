import { lazy, Suspense } from "react";

import { InspectorTool, type InspectorEditor } from "../../lib/dock/InspectorTool";
import { rowKeyOf } from "../rowKey";
import { isItemDisplay } from "./itemDisplay";

// The item editor comes with the table screens, on first use.
const TableItemInspector = lazy(() => import("./TableItemInspector").then((module) => ({ default: module.TableItemInspector })));

// An item-grid row is edited in place, one editor per row: a pending edit is
// staged when the row changes.
const itemEditor: InspectorEditor = {
  accepts: isItemDisplay,
  render: (entry) =>
    isItemDisplay(entry) && (
      <Suspense fallback={<p className="p-2 text-sm opacity-70">Loading editor...</p>}>
        <TableItemInspector key={`${entry.metadata.tableArn}\u0000${rowKeyOf(entry.data, entry.metadata.schema)}`} entry={entry} />
      </Suspense>
    ),
};

// The dock's inspector as the table screens fill it.
export function ItemInspectorTool() {
  return <InspectorTool editor={itemEditor} />;
}
