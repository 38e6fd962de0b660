import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";

import { useTabs } from "../lib/tabs/TabProvider";
import { useIpc } from "../lib/ipc/IpcProvider";
import { wexlCommands } from "./commands";
import { CreateCollectionDialog } from "./CreateCollectionDialog";
import {
  failureMessage,
  lastPathComponent,
  Latest,
  nameRefused,
  openTabFor,
  requestFilePath,
  tabFromSnapshot,
  toDiscovery,
  toSnapshot,
  type WexlCollection,
} from "./model";
import { queryToDocument, QueryConversionError, type TableQueryConfiguration } from "./queryDocument";
import { BUTTON, ErrorText, INPUT, Modal, PRIMARY } from "../lib/ui/forms";

const FALLBACK = "Unable to save the request. Try again.";

// Saves the table query form's query as a new request document in a chosen
// collection and opens it in a request tab.
export function SaveQueryToCollectionDialog({ query, onClose }: { query: TableQueryConfiguration; onClose: () => void }) {
  const ipc = useIpc();
  const wexl = useMemo(() => wexlCommands(ipc), [ipc]);
  const { tabs, addTab } = useTabs();
  const [collections, setCollections] = useState<WexlCollection[]>([]);
  const [selected, setSelected] = useState<string>("");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [creating, setCreating] = useState(false);
  const loads = useRef(new Latest());

  useEffect(() => {
    const latest = loads.current;
    latest.resume();
    const token = latest.start();
    wexl.discover().then(
      (answer) => {
        if (!latest.isLatest(token)) return;
        const listed = toDiscovery(answer).collections;
        setCollections(listed);
        setSelected((current) => (listed.some((c) => c.path === current) ? current : (listed[0]?.path ?? "")));
      },
      (failure: unknown) => {
        if (latest.isLatest(token)) setError(failureMessage(failure, FALLBACK));
      },
    );
    return () => latest.stop();
  }, [wexl]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    const trimmed = name.trim();
    if (nameRefused(trimmed, "request")) return setError("Enter a request name without reserved filename characters. The name collection is reserved.");
    const collection = collections.find((c) => c.path === selected);
    if (!collection) return setError("Choose a collection.");
    const path = requestFilePath(collection.path, trimmed);
    if (openTabFor(tabs, path)) return setError("A request with this name is already open. Choose a different name.");
    if (collection.requests.some((r) => r.path === path || r.document.name === trimmed)) {
      return setError("A request with this name already exists. Choose a different name.");
    }
    let document;
    try {
      document = queryToDocument(trimmed, query);
    } catch (failure) {
      return setError(failure instanceof QueryConversionError ? failure.message : failureMessage(failure, FALLBACK));
    }
    setSaving(true);
    setError(null);
    try {
      const snapshot = toSnapshot(await wexl.save({ path, document }));
      addTab(tabFromSnapshot(snapshot, { profile: query.profileName || "default", keepSnapshot: snapshot }));
      onClose();
    } catch (failure) {
      setError(failureMessage(failure, FALLBACK));
      setSaving(false);
    }
  };

  if (creating) {
    return (
      <CreateCollectionDialog
        onCancel={() => setCreating(false)}
        onCreated={(collection) => {
          setCollections((listed) => [...listed.filter((c) => c.path !== collection.path), collection]);
          setSelected(collection.path);
          setCreating(false);
        }}
      />
    );
  }
  return (
    <Modal open title="Save to collection" locked={saving} onClose={onClose} description="Save this query as a request document.">
      <form className="flex flex-col gap-2" onSubmit={(event) => void submit(event)}>
        <label className="text-xs">
          Collection
          <span className="flex gap-1">
            <select className={INPUT} value={selected} onChange={(e) => setSelected(e.target.value)}>
              {collections.length === 0 && <option value="">No collections</option>}
              {collections.map((collection) => (
                <option key={collection.path} value={collection.path} title={collection.path}>
                  {lastPathComponent(collection.path)}
                </option>
              ))}
            </select>
            <button type="button" className={BUTTON} onClick={() => setCreating(true)} disabled={saving}>
              New collection
            </button>
          </span>
        </label>
        <label className="text-xs">
          Request name
          <input className={INPUT} value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        {error && <ErrorText testId="save-query-error">{error}</ErrorText>}
        <div className="flex justify-end gap-2">
          <button type="button" className={BUTTON} onClick={onClose} disabled={saving}>
            Cancel
          </button>
          <button type="submit" className={PRIMARY} disabled={saving}>
            {saving ? "Saving…" : "Save"}
          </button>
        </div>
      </form>
    </Modal>
  );
}
