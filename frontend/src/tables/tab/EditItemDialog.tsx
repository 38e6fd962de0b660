import { stringify } from "lossless-json";
import { lazy, Suspense, useMemo, useState } from "react";

import { toast } from "../../lib/toast/toastStore";
import { commandErrorMessage } from "../../lib/ipc/errors";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { editSaveInput, editState } from "../editing/editItem";
import type { TableSchema } from "../../lib/ipc/types/tables";

// The side-by-side editor comes as a chunk of its own when a dialog opens.
export const LazyItemMergeView = lazy(() => import("./ItemMergeView").then((module) => ({ default: module.ItemMergeView })));

function pretty(item: Record<string, unknown>): string {
  return stringify(item, undefined, 2) ?? "null";
}

export interface EditItemDialogProps {
  item: Record<string, unknown>;
  schema: TableSchema;
  tableArn: string;
  profileName: string;
  onClose: () => void;
  // Re-reads the table after a save.
  onSaved: () => Promise<void> | void;
}

// One item written at once. The key is always the loaded item's; saving stays
// off while a key differs or the text is no JSON object.
export function EditItemDialog({ item, schema, tableArn, profileName, onClose, onSaved }: EditItemDialogProps) {
  const ipc = useIpc();
  const original = useMemo(() => pretty(item), [item]);
  const [text, setText] = useState(original);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const state = useMemo(() => editState(item, text, schema), [item, text, schema]);

  const save = async () => {
    if (!state.parsed) {
      setMessage(state.parseError ?? "Invalid JSON");
      return;
    }
    const decided = editSaveInput(item, state.parsed, schema);
    if ("error" in decided) {
      setMessage(decided.error);
      return;
    }
    setSaving(true);
    setMessage(null);
    try {
      await ipc.invoke("update_table_item", { profileName, tableArn, input: decided.input });
    } catch (error) {
      const text = commandErrorMessage(error, "Failed to update item");
      setMessage(text);
      toast({ title: "Error", description: text, variant: "destructive" });
      setSaving(false);
      return;
    }
    toast({ title: "Success", description: "Item updated successfully" });
    try {
      await onSaved();
      toast({ title: "Changes saved" });
      onClose();
    } catch {
      toast({ title: "Save failed", variant: "destructive" });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div role="dialog" aria-label="Edit Item" className="fixed inset-4 z-50 flex flex-col gap-2 overflow-auto rounded border bg-white p-3 text-sm shadow dark:bg-neutral-900">
      <h2 className="font-medium">Edit Item</h2>
      <Suspense fallback={<p>Loading editor...</p>}>
        <LazyItemMergeView original={original} initial={original} onChange={setText} label="Item JSON" />
      </Suspense>
      {state.parseError && <p className="text-red-700">{state.parseError}</p>}
      {state.keyNotice && <p className="text-amber-700">{state.keyNotice}</p>}
      {message && (
        <p role="alert" className="text-red-700">
          {message}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" disabled={!state.canSave || saving} onClick={() => void save()}>
          {saving ? "Saving..." : "Save changes"}
        </button>
      </div>
    </div>
  );
}
