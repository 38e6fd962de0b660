import { stringify } from "lossless-json";
import { useMemo, type ReactNode } from "react";

import { useSecondarySidebar, type InspectorEntry } from "../tabs/SecondarySidebarProvider";

// An editor an area gives the inspector for the displays it owns, such as a
// table's item-grid row.
export interface InspectorEditor {
  accepts: (entry: InspectorEntry) => boolean;
  render: (entry: InspectorEntry) => ReactNode;
}

// The inspector tool's body: the active tab's display under its name. A
// display the editor accepts is edited in place; any other is shown
// read-only, as indented JSON text.
export function InspectorTool({ editor }: { editor?: InspectorEditor }) {
  const { activeDisplay, clearDisplay } = useSecondarySidebar();
  const edited = Boolean(activeDisplay && editor?.accepts(activeDisplay));
  const text = useMemo(() => {
    if (!activeDisplay || edited) return null;
    // Exact digits: a number a double cannot hold keeps its text.
    try {
      return stringify(activeDisplay.data, null, 2) ?? "";
    } catch {
      return String(activeDisplay.data);
    }
  }, [activeDisplay, edited]);
  if (!activeDisplay) return <p className="p-2 text-sm opacity-70">No item selected</p>;
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="inspector-display">
      <div className="flex items-center justify-between border-b px-2 py-1 text-xs font-medium">
        <span>{activeDisplay.name}</span>
        <button type="button" aria-label="Clear inspector data" className="rounded px-1" onClick={clearDisplay}>
          Clear
        </button>
      </div>
      {edited && editor ? (
        editor.render(activeDisplay)
      ) : (
        <pre className="min-h-0 flex-1 overflow-auto p-2 font-mono text-xs whitespace-pre-wrap">{text}</pre>
      )}
    </div>
  );
}
