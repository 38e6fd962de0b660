import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { wexlCommands } from "../../collections/commands";
import { failureMessage, newWexlDocument, toSnapshot, withoutTrailingSeparators, type WexlDocument, type WexlDocumentSnapshot } from "../../collections/model";
import { isOlderRequestTab, OlderRequestTab } from "../../collections/OlderRequestTab";
import { BUTTON, ErrorText } from "../../lib/ui/forms";
import { useTabs } from "../../lib/tabs/TabProvider";
import type { Tab } from "../../lib/tabs/types";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { canonicalDocument, canonicalJson } from "./model";
import { RequestEditor } from "./RequestEditor";

const LOAD_FALLBACK = "Unable to load this request. Try again.";
const DRAFT_WRITE_DELAY_MS = 250;

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown) => (typeof value === "string" ? value : "");

// The snapshot a tab starts from: the one it stored, else, for a draft never
// saved, a new file's snapshot at the path it will be saved to.
export function startingSnapshot(tab: Tab): WexlDocumentSnapshot | null {
  if (isObject(tab.wexlSnapshot)) return toSnapshot(tab.wexlSnapshot);
  if (isObject(tab.wexlDraft) && !tab.wexlRevision) {
    const name = text(tab.requestName) || tab.label;
    const folder = text(tab.folderPath);
    return {
      document: newWexlDocument(name),
      path: text(tab.wexlPath) || `${withoutTrailingSeparators(folder)}/${name}.wexl`,
      sourceDirectory: text(tab.wexlSourceDirectory) || folder,
      revision: "",
      diagnostics: [],
    };
  }
  return null;
}

const sameSnapshot = (a: WexlDocumentSnapshot, b: WexlDocumentSnapshot): boolean =>
  a.path === b.path &&
  a.revision === b.revision &&
  a.sourceDirectory === b.sourceDirectory &&
  canonicalJson(a.diagnostics) === canonicalJson(b.diagnostics) &&
  canonicalDocument(a.document) === canonicalDocument(b.document);

// Loads a request tab's document, reloads it whenever collections change on
// disk, and hands each snapshot to the editor.
export function RequestTabLoader({ tab }: { tab: Tab }) {
  const ipc = useIpc();
  const wexl = useMemo(() => wexlCommands(ipc), [ipc]);
  const { updateRequestTabWexlState, removeTab } = useTabs();
  const [snapshot, setSnapshot] = useState<WexlDocumentSnapshot | null>(() => startingSnapshot(tab));
  const [initialDraft] = useState<WexlDocument | undefined>(() => (isObject(tab.wexlDraft) ? (tab.wexlDraft as WexlDocument) : undefined));
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [watchError, setWatchError] = useState<string | null>(null);
  const sequence = useRef(0);
  const alive = useRef(true);
  const hadSnapshot = useRef(snapshot !== null && isObject(tab.wexlSnapshot));
  const tabRef = useRef(tab);
  tabRef.current = tab;
  // The tab provider's functions change with every change of the tab list;
  // the latest is read at write time. Depending on them would reload the
  // file and write the pending draft early on every change of any tab.
  const writeTab = useRef(updateRequestTabWexlState);
  writeTab.current = updateRequestTabWexlState;
  const tabId = useRef(tab.id);
  tabId.current = tab.id;

  const load = useCallback(async () => {
    const current = tabRef.current;
    const path = text(current.wexlPath);
    // A new request not yet saved has nothing on disk to load.
    if (!current.wexlRevision && isObject(current.wexlDraft) && !isObject(current.wexlSnapshot)) return;
    if (path === "") return;
    const token = ++sequence.current;
    setLoading(true);
    try {
      const next = toSnapshot(await wexl.load({ path }));
      if (!alive.current || token !== sequence.current) return;
      setLoadError(null);
      // The same file read again keeps the snapshot the editor holds.
      setSnapshot((held) => (held && sameSnapshot(held, next) ? held : next));
      if (!hadSnapshot.current) {
        hadSnapshot.current = true;
        writeTab.current(current.id, { wexlSnapshot: next });
      }
    } catch (failure) {
      if (!alive.current || token !== sequence.current) return;
      setLoadError(failureMessage(failure, LOAD_FALLBACK));
    } finally {
      if (alive.current && token === sequence.current) setLoading(false);
    }
  }, [wexl]);

  useEffect(() => {
    alive.current = true;
    let unlisten: (() => void) | null = null;
    let stopped = false;
    ipc
      .listen("wexl_collections_changed", () => void load())
      .then((fn) => {
        if (stopped) fn();
        else unlisten = fn;
      })
      .catch((failure: unknown) => {
        if (!stopped) setWatchError(`${failureMessage(failure, LOAD_FALLBACK)} Use Reload request to check for changes.`);
      });
    void load();
    return () => {
      stopped = true;
      alive.current = false;
      unlisten?.();
    };
  }, [ipc, load]);

  // The draft reaches the tab record (and so local storage) a moment after
  // the last change, not on every key: writing a large document's tab list on
  // each key press would make typing slow. It is written at once when the
  // editor goes or the page is hidden.
  const pendingDraft = useRef<WexlDocument | null>(null);
  const draftTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const flushDraft = useCallback(() => {
    if (draftTimer.current) clearTimeout(draftTimer.current);
    draftTimer.current = null;
    const draft = pendingDraft.current;
    pendingDraft.current = null;
    if (draft) writeTab.current(tabId.current, { wexlDraft: draft });
  }, []);
  const onDraftChange = useCallback(
    (draft: WexlDocument) => {
      pendingDraft.current = draft;
      if (draftTimer.current) clearTimeout(draftTimer.current);
      draftTimer.current = setTimeout(flushDraft, DRAFT_WRITE_DELAY_MS);
    },
    [flushDraft],
  );
  useEffect(() => {
    window.addEventListener("pagehide", flushDraft);
    return () => {
      window.removeEventListener("pagehide", flushDraft);
      flushDraft();
    };
  }, [flushDraft]);
  const onSaved = useCallback(
    (next: WexlDocumentSnapshot) => {
      flushDraft();
      hadSnapshot.current = true;
      setSnapshot(next);
      const patch: Record<string, unknown> = {
        wexlSnapshot: next,
        wexlPath: next.path,
        wexlSourceDirectory: next.sourceDirectory,
        requestName: next.document.name,
        label: next.document.name,
      };
      if (next.revision) patch.wexlRevision = next.revision;
      writeTab.current(tabId.current, patch);
    },
    [flushDraft],
  );
  const onRunningChange = useCallback((running: boolean) => writeTab.current(tabId.current, { wexlRunning: running }), []);
  const onDeleted = useCallback(() => removeTab(tab.id), [removeTab, tab.id]);

  if (isOlderRequestTab(tab)) return <OlderRequestTab tab={tab} />;
  return (
    <div className="flex h-full min-h-0 flex-col">
      {watchError && <ErrorText>{watchError}</ErrorText>}
      {loadError && (
        <div className="px-3 py-1">
          <ErrorText>{loadError}</ErrorText>
          <button type="button" className={BUTTON} onClick={() => void load()}>
            Reload request
          </button>
        </div>
      )}
      {snapshot ? (
        <div className="min-h-0 flex-1">
          <RequestEditor
            tab={tab}
            snapshot={snapshot}
            initialDraft={initialDraft}
            onDraftChange={onDraftChange}
            onSaved={onSaved}
            onRunningChange={onRunningChange}
            onDeleted={onDeleted}
          />
        </div>
      ) : (
        !loadError && loading !== undefined && <p className="p-8 text-sm opacity-70">Loading request…</p>
      )}
    </div>
  );
}
