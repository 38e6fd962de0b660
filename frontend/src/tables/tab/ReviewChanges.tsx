import { stringify } from "lossless-json";
import { Suspense } from "react";

import { parseJson } from "../../lib/ipc/json";
import { BUTTON, PRIMARY } from "../../lib/ui/forms";
import { isPlainObject } from "../editing/equality";
import { changedKeyNames } from "../editing/keys";
import { isRealChange, type StagedChange, type StagedChanges } from "../editing/staged";
import { cellCopyText } from "./cells";
import { usePendingStages } from "../staged/usePendingStages";
import { LazyItemMergeView } from "./EditItemDialog";

function keyText(change: StagedChanges[string]): string {
  const item = change.originalData ?? {};
  const parts = [item[change.schema.pk.name], ...(change.schema.sk ? [item[change.schema.sk.name]] : [])];
  return parts.map((part) => cellCopyText(part)).join(" / ");
}

const pretty = (item: Record<string, unknown> | undefined) => stringify(item ?? {}, undefined, 2) ?? "null";

// The change an edited right side stands for, or null while the text is no
// JSON object (half-typed text is ignored).
export function restagedChange(change: StagedChange, text: string): StagedChange | null {
  let parsed: unknown;
  try {
    parsed = parseJson(text);
  } catch {
    return null;
  }
  return isPlainObject(parsed) ? { ...change, updatedData: parsed } : null;
}

// The staged changes before they are committed: each update as its loaded
// and its changed item side by side, each delete named.
export function ReviewChanges(props: {
  staged: StagedChanges;
  committing: boolean;
  onClear: () => void;
  onClose: () => void;
  onCommit: () => void;
  // Given: each update's right side is editable, and every edit that parses
  // stages the row again with the edited item.
  onRestage?: (rowKey: string, change: StagedChange) => void;
}) {
  const { onRestage } = props;
  // Typing re-stages after a pause (each staging re-reads the table); what
  // waits is staged before a commit, a clear or closing.
  const { schedule, flush } = usePendingStages();
  const first = (action: () => void) => () => {
    flush();
    action();
  };
  const changes = Object.entries(props.staged).filter(([, change]) => isRealChange(change));
  return (
    // The actions head the review and the changes scroll below them, so
    // they stay in view however little room the dock leaves.
    <div role="dialog" aria-label="Review Changes" className="m-2 flex max-h-[70vh] min-h-0 shrink flex-col gap-2 rounded border p-3 text-sm">
      {/* Clearing drops every change: it stands apart from committing them. */}
      <div className="flex shrink-0 items-center gap-2">
        <h2 className="font-medium">Review Changes ({changes.length})</h2>
        <button type="button" className={`${BUTTON} ml-4 border-red-300 text-red-700 dark:text-red-300`} disabled={changes.length === 0 || props.committing} onClick={first(props.onClear)}>
          Clear All
        </button>
        <span className="flex-1" />
        <button type="button" className={BUTTON} onClick={first(props.onClose)}>
          Close
        </button>
        <button type="button" className={PRIMARY} disabled={changes.length === 0 || props.committing} onClick={first(props.onCommit)}>
          {props.committing ? "Committing..." : "Commit Changes"}
        </button>
      </div>
      <div className="flex min-h-0 flex-col gap-2 overflow-auto">
        {changes.length === 0 && <p>No pending changes</p>}
        {changes.some(([, change]) => change.operationType === "Update" && changedKeyNames(change.originalData ?? {}, change.updatedData ?? {}, change.schema).length > 0) && (
          <p>Some changes modify table keys. Corvabel will replace those items by deleting the original item and writing a new item with the updated key.</p>
        )}
        <ul className="flex flex-col gap-3">
          {changes.map(([rowKey, change]) => (
            <li key={rowKey} className="flex flex-col gap-1">
              <div>
                Item Key: {keyText(change)} <span className="rounded border px-1 text-xs">{change.operationType === "Delete" ? "Deleted" : "Modified"}</span>
              </div>
              {change.operationType === "Delete" ? (
                <span className="text-red-700">This item will be deleted</span>
              ) : (
                <Suspense fallback={<p>Loading editor...</p>}>
                  <LazyItemMergeView
                    original={pretty(change.originalData)}
                    initial={pretty(change.updatedData)}
                    readOnly={!onRestage}
                    label={`Changes of ${keyText(change)}`}
                    {...(onRestage
                      ? {
                          onChange: (text: string) => {
                            const next = restagedChange(change, text);
                            if (next) schedule(rowKey, () => onRestage(rowKey, next));
                          },
                        }
                      : {})}
                  />
                </Suspense>
              )}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
