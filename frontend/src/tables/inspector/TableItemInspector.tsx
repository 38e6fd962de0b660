import { stringify } from "lossless-json";
import { lazy, Suspense, useCallback, useEffect, useRef } from "react";

import type { InspectorEntry } from "../../lib/tabs/SecondarySidebarProvider";
import { useActiveTab } from "../../lib/tabs/TabProvider";
import { parseJson } from "../../lib/ipc/json";
import { itemTypesOf, type ItemTypes } from "../editing/attributeTypes";
import { isPlainObject, itemValuesEqual } from "../editing/equality";
import type { ItemDisplayMetadata } from "./itemDisplay";
import type { StagedChange } from "../editing/staged";
import { rowKeyOf } from "../rowKey";
import { useOptionalStagedUpdates } from "../staged/StagedUpdatesProvider";
import { usePendingStages } from "../staged/usePendingStages";

// The editor comes with the code editor's chunk, on first use.
const LazyItemJsonEditor = lazy(() => import("./ItemJsonEditor").then((module) => ({ default: module.ItemJsonEditor })));

const pretty = (item: unknown) => stringify(item, undefined, 2) ?? "null";

// What the editor's text stands for and what the user's edits are made
// against.
interface EditorState {
  rowKey: string;
  // The item of the text last put into the editor, or of the text last typed
  // that parsed.
  item: unknown;
  // The text last put into the editor, and how often one was.
  text: string;
  version: number;
  // The loaded item the user saw when the text was put in: every change
  // typed on that text is a change against it, never against a newer read
  // the editor did not show.
  base: Record<string, unknown>;
  baseTypes: ItemTypes;
  // The typed text does not parse (the user is in the middle of an edit).
  broken: boolean;
}

// The inspected row as editable JSON: its staged item, else the loaded one.
// Each edit that parses as a JSON object stages an update of that row; other
// text is left alone. What the user types is never replaced while they type:
// the editor takes a new item only when it comes from elsewhere (a cell
// edit, a commit, a re-read, another row) and nothing typed waits to be
// staged, and then only the text that differs changes, so the caret stays.
export function TableItemInspector({ entry }: { entry: InspectorEntry & { metadata: ItemDisplayMetadata; data: Record<string, unknown> } }) {
  const staged = useOptionalStagedUpdates();
  const { tableArn, profileName, schema } = entry.metadata;
  const loaded = entry.data;
  const rowKey = rowKeyOf(loaded, schema);
  const change = staged?.updates[rowKey];
  const stagedUpdate = change?.operationType === "Update" && change.updatedData ? change : undefined;
  // Just committed and not yet re-read: the committed item, which is what
  // the table now holds.
  const justCommitted = staged?.committed[rowKey];
  const held =
    !stagedUpdate && justCommitted?.operationType === "Update" && justCommitted.updatedData && justCommitted.originalData === loaded
      ? justCommitted.updatedData
      : undefined;
  const shown = stagedUpdate?.updatedData ?? held ?? loaded;

  const { activeTabId } = useActiveTab();
  const { schedule, flush, isPending } = usePendingStages();
  useEffect(() => flush, [flush, rowKey]);

  // The items this editor staged itself: when one comes back (also an older
  // one, while newer text waits to be staged) it is an echo of typing.
  const own = useRef(new WeakSet<object>());
  const baseOf = (): Pick<EditorState, "base" | "baseTypes"> => {
    if (stagedUpdate?.originalData) {
      return { base: stagedUpdate.originalData, baseTypes: stagedUpdate.originalTypes ?? itemTypesOf(stagedUpdate.originalData) };
    }
    if (held) return { base: held, baseTypes: justCommitted?.originalTypes ?? itemTypesOf(loaded) };
    return { base: loaded, baseTypes: itemTypesOf(loaded) };
  };
  const editor = useRef<EditorState | null>(null);
  const current = editor.current;
  if (current === null || current.rowKey !== rowKey) {
    editor.current = { rowKey, item: shown, text: pretty(shown), version: (current?.version ?? 0) + 1, broken: false, ...baseOf() };
  } else if (!own.current.has(shown) && !isPending(rowKey) && !current.broken && !itemValuesEqual(current.item, shown)) {
    editor.current = { ...current, item: shown, text: pretty(shown), version: current.version + 1, ...baseOf() };
  } else if (!stagedUpdate && !isPending(rowKey) && !current.broken && itemValuesEqual(current.item, shown) && current.base !== shown) {
    // Committed, or re-read as the editor already shows it: later edits are
    // against what the table now holds.
    editor.current = { ...current, ...baseOf() };
  }
  const state = editor.current as EditorState;

  const onChange = useCallback(
    (text: string) => {
      const at = editor.current;
      if (!staged || activeTabId === null || !at) return;
      let item: unknown;
      try {
        item = parseJson(text);
      } catch {
        at.broken = true;
        return;
      }
      if (!isPlainObject(item)) {
        at.broken = true;
        return;
      }
      at.broken = false;
      at.item = item;
      own.current.add(item);
      const update: StagedChange = {
        operationType: "Update",
        originalData: at.base,
        originalTypes: at.baseTypes,
        updatedData: item,
        tableArn,
        profileName,
        schema,
      };
      const tabId = activeTabId;
      const key = at.rowKey;
      schedule(key, () => staged.stageUpdatesOn(tabId, { [key]: update }));
    },
    [staged, activeTabId, tableArn, profileName, schema, schedule],
  );
  // Leaving the editor stages what was typed at once.
  const onBlur = useCallback(() => flush(), [flush]);

  if (!staged) return <pre className="min-h-0 flex-1 overflow-auto p-2 font-mono text-xs whitespace-pre-wrap">{pretty(shown)}</pre>;
  return (
    <Suspense fallback={<p className="p-2 text-sm opacity-70">Loading editor...</p>}>
      <LazyItemJsonEditor text={state.text} version={state.version} onChange={onChange} onBlur={onBlur} label="Item JSON" />
    </Suspense>
  );
}
