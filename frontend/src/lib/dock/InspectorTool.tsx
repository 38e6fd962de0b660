import { stringify } from "lossless-json";
import { lazy, Suspense, useMemo } from "react";

import { isItemDisplay } from "../../tables/inspector/itemDisplay";
import { rowKeyOf } from "../../tables/rowKey";
import { useSecondarySidebar } from "../tabs/SecondarySidebarProvider";

// The item editor comes with the table screens, on first use.
const TableItemInspector = lazy(() => import("../../tables/inspector/TableItemInspector").then((module) => ({ default: module.TableItemInspector })));

// The inspector tool's body: the active tab's display under its name. An
// item-grid row is edited in place; any other display is shown read-only,
// as indented JSON text.
export function InspectorTool() {
  const { activeDisplay, clearDisplay } = useSecondarySidebar();
  const text = useMemo(() => {
    if (!activeDisplay || isItemDisplay(activeDisplay)) return null;
    // Exact digits: a number a double cannot hold keeps its text.
    try {
      return stringify(activeDisplay.data, null, 2) ?? "";
    } catch {
      return String(activeDisplay.data);
    }
  }, [activeDisplay]);
  if (!activeDisplay) return <p className="p-2 text-sm opacity-70">No item selected</p>;
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="inspector-display">
      <div className="flex items-center justify-between border-b px-2 py-1 text-xs font-medium">
        <span>{activeDisplay.name}</span>
        <button type="button" aria-label="Clear inspector data" className="rounded px-1" onClick={clearDisplay}>
          Clear
        </button>
      </div>
      {isItemDisplay(activeDisplay) ? (
        // One editor per row: a pending edit is staged when the row changes.
        <Suspense fallback={<p className="p-2 text-sm opacity-70">Loading editor...</p>}>
          <TableItemInspector
            key={`${activeDisplay.metadata.tableArn}\u0000${rowKeyOf(activeDisplay.data, activeDisplay.metadata.schema)}`}
            entry={activeDisplay}
          />
        </Suspense>
      ) : (
        <pre className="min-h-0 flex-1 overflow-auto p-2 font-mono text-xs whitespace-pre-wrap">{text}</pre>
      )}
    </div>
  );
}
