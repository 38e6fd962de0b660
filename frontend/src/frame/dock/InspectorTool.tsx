import { stringify } from "lossless-json";
import { useMemo } from "react";

import { useSecondarySidebar } from "../tabs/SecondarySidebarProvider";

// The inspector tool's body until a screen brings its own editor: the active
// tab's inspector display, read-only, as indented JSON text.
export function InspectorTool() {
  const { activeDisplay } = useSecondarySidebar();
  const text = useMemo(() => {
    if (!activeDisplay) return null;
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
      <div className="border-b px-2 py-1 text-xs font-medium">{activeDisplay.name}</div>
      <pre className="min-h-0 flex-1 overflow-auto p-2 font-mono text-xs whitespace-pre-wrap">{text}</pre>
    </div>
  );
}
