import { useMemo, useState, type FormEvent } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import { platformOperations } from "../lib/ipc/platform";
import { wexlCommands } from "./commands";
import { failureMessage, nameRefused, toCollection, type WexlCollection } from "./model";
import { BUTTON, ErrorText, INPUT, Modal, PRIMARY } from "../lib/ui/forms";

const FALLBACK = "Unable to save the request. Try again.";

// A small dialog of the save-query dialog: a new collection in a chosen folder.
export function CreateCollectionDialog({ onCreated, onCancel }: { onCreated: (collection: WexlCollection) => void; onCancel: () => void }) {
  const ipc = useIpc();
  const wexl = useMemo(() => wexlCommands(ipc), [ipc]);
  const platform = useMemo(() => platformOperations(ipc), [ipc]);
  const [name, setName] = useState("");
  const [directory, setDirectory] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const browse = async () => {
    try {
      const chosen = await platform.pickDirectory({ title: "Select a directory for the collection", defaultPath: directory || undefined });
      if (typeof chosen === "string") setDirectory(chosen);
    } catch (failure) {
      setError(failureMessage(failure, FALLBACK));
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (creating) return;
    const trimmed = name.trim();
    if (nameRefused(trimmed, "collection")) return setError("Enter a collection name without reserved filename characters.");
    if (directory.trim() === "") return setError("Choose a directory for the collection.");
    setCreating(true);
    setError(null);
    try {
      onCreated(toCollection(await wexl.create({ basePath: directory.trim(), name: trimmed })));
    } catch (failure) {
      setError(failureMessage(failure, FALLBACK));
      setCreating(false);
    }
  };

  return (
    <Modal open title="Create collection" description="Enter a name for the new collection" locked={creating} onClose={onCancel}>
      <form className="flex flex-col gap-2" onSubmit={(event) => void submit(event)}>
        <label className="text-xs">
          Collection name
          <input className={INPUT} placeholder="Enter collection name" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        <label className="text-xs">
          Directory
          <span className="flex gap-1">
            <input className={INPUT} readOnly placeholder="Choose a directory" value={directory} />
            <button type="button" className={BUTTON} onClick={() => void browse()} disabled={creating}>
              Browse
            </button>
          </span>
        </label>
        {error && <ErrorText>{error}</ErrorText>}
        <div className="flex justify-end gap-2">
          <button type="button" className={BUTTON} onClick={onCancel} disabled={creating}>
            Cancel
          </button>
          <button type="submit" className={PRIMARY} disabled={creating}>
            {creating ? "Creating…" : "Create"}
          </button>
        </div>
      </form>
    </Modal>
  );
}
