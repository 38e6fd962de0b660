import { stringify } from "lossless-json";
import { lazy, Suspense, useCallback, useEffect, useRef } from "react";

import type { InspectorEntry } from "../../frame/tabs/SecondarySidebarProvider";
import { useActiveTab } from "../../frame/tabs/TabProvider";
import { parseJson } from "../../lib/ipc/json";
import { isPlainObject, itemValuesEqual } from "../editing/equality";
import type { ItemDisplayMetadata } from "./itemDisplay";
import type { StagedChange } from "../editing/staged";
import { rowKeyOf } from "../rowKey";
import { useOptionalStagedUpdates } from "../staged/StagedUpdatesProvider";
import { usePendingStages } from "../staged/usePendingStages";

// The editor comes with the code editor's chunk, on first use.
const LazyItemJsonEditor = lazy(() => import("./ItemJsonEditor").then((module) => ({ default: module.ItemJsonEditor })));

const pretty = (item: unknown) => stringify(item, undefined, 2) ?? "null";

// The inspected row as editable JSON: its staged item, else the loaded one.
// Each edit that parses as a JSON object stages an update of that row with
// the loaded item as original; other text is left alone.
export function TableItemInspector({ entry }: { entry: InspectorEntry & { metadata: ItemDisplayMetadata; data: Record<string, unknown> } }) {
  const staged = useOptionalStagedUpdates();
  const { tableArn, profileName, schema } = entry.metadata;
  const original = entry.data;
  const rowKey = rowKeyOf(original, schema);
  const change = staged?.updates[rowKey];
  const shown = change?.operationType === "Update" && change.updatedData ? change.updatedData : original;

  const { activeTabId } = useActiveTab();

  // The item the last edit stood for. The editor keeps the user's own text
  // (layout and all) and takes a new text only when the shown item changes
  // to something else than what was typed (a cell edit, a commit).
  const typed = useRef<unknown>(undefined);
  const seen = useRef({ item: shown, version: 0 });
  if (!itemValuesEqual(seen.current.item, shown)) {
    const elsewhere = typed.current === undefined || !itemValuesEqual(typed.current, shown);
    seen.current = { item: shown, version: seen.current.version + (elsewhere ? 1 : 0) };
  }

  // Typing stages after a short pause; a waiting edit is staged when the row
  // changes or the panel goes.
  const { schedule, flush } = usePendingStages();
  useEffect(() => flush, [flush, rowKey]);

  const onChange = useCallback(
    (text: string) => {
      if (!staged || activeTabId === null) return;
      let item: unknown;
      try {
        item = parseJson(text);
      } catch {
        return;
      }
      if (!isPlainObject(item)) return;
      typed.current = item;
      const update: StagedChange = { operationType: "Update", originalData: original, updatedData: item, tableArn, profileName, schema };
      const tabId = activeTabId;
      schedule("item", () => staged.stageUpdatesOn(tabId, { [rowKey]: update }));
    },
    [staged, activeTabId, original, tableArn, profileName, schema, rowKey, schedule],
  );

  if (!staged) return <pre className="min-h-0 flex-1 overflow-auto p-2 font-mono text-xs whitespace-pre-wrap">{pretty(shown)}</pre>;
  return (
    <Suspense fallback={<p className="p-2 text-sm opacity-70">Loading editor...</p>}>
      <LazyItemJsonEditor text={pretty(shown)} version={seen.current.version} onChange={onChange} label="Item JSON" />
    </Suspense>
  );
}
