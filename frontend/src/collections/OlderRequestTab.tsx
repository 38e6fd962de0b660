import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { useTabs } from "../lib/tabs/TabProvider";
import type { Tab } from "../lib/tabs/types";
import { useIpc } from "../lib/ipc/IpcProvider";
import { wexlCommands } from "./commands";
import { failureMessage, requestFileMissing, requestFilePath, toDiscovery, toSnapshot } from "./model";
import { BUTTON, ErrorText, PRIMARY } from "../lib/ui/forms";

const FALLBACK = "Unable to complete this action. Try again.";

export function isOlderRequestTab(tab: Tab): boolean {
  return tab.type === "request" && tab.wexlPath === undefined && tab.wexlDraft === undefined;
}

// A request tab kept from the older request format. While its collection is
// still older, it offers the migration; once migrated, the tab becomes a
// request-document tab on the migrated file, or goes away when that file
// does not exist.
export function OlderRequestTab({ tab }: { tab: Tab }) {
  const ipc = useIpc();
  const wexl = useMemo(() => wexlCommands(ipc), [ipc]);
  const { updateRequestTabWexlState, removeTab } = useTabs();
  const folderPath = typeof tab.folderPath === "string" ? tab.folderPath : "";
  const requestName = typeof tab.requestName === "string" ? tab.requestName : tab.label;
  const [state, setState] = useState<"checking" | "older" | "loading" | "failed">("checking");
  const [error, setError] = useState<string | null>(null);
  const [migrating, setMigrating] = useState(false);
  const migratingRef = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const loadDocument = useCallback(async () => {
    setState("loading");
    try {
      const snapshot = toSnapshot(await wexl.load({ path: requestFilePath(folderPath, requestName) }));
      if (!alive.current) return;
      updateRequestTabWexlState(tab.id, {
        wexlPath: snapshot.path,
        wexlSnapshot: snapshot,
        wexlDraft: snapshot.document,
        wexlRevision: snapshot.revision,
        wexlSourceDirectory: snapshot.sourceDirectory,
        requestName: snapshot.document.name,
        label: snapshot.document.name,
        operations: [],
        variables: {},
        results: {},
      });
    } catch (failure) {
      if (!alive.current) return;
      const message = failureMessage(failure, FALLBACK);
      if (requestFileMissing(message)) {
        removeTab(tab.id);
        return;
      }
      setError(message);
      setState("failed");
    }
  }, [wexl, folderPath, requestName, tab.id, updateRequestTabWexlState, removeTab]);

  const check = useCallback(async () => {
    setState("checking");
    setError(null);
    try {
      const discovery = toDiscovery(await wexl.discover());
      if (!alive.current) return;
      if (discovery.legacyPaths.includes(folderPath)) setState("older");
      else await loadDocument();
    } catch (failure) {
      if (!alive.current) return;
      setError(failureMessage(failure, FALLBACK));
      setState("failed");
    }
  }, [wexl, folderPath, loadDocument]);

  useEffect(() => {
    void check();
  }, [check]);

  const migrate = async () => {
    if (migratingRef.current) return;
    migratingRef.current = true;
    setMigrating(true);
    setError(null);
    try {
      await wexl.migrate({ path: folderPath });
      if (alive.current) await loadDocument();
    } catch (failure) {
      if (alive.current) setError(failureMessage(failure, FALLBACK));
    } finally {
      migratingRef.current = false;
      if (alive.current) setMigrating(false);
    }
  };

  return (
    <div className="p-8 text-sm" data-testid="older-request-tab">
      {state === "older" && (
        <div className="max-w-lg rounded border p-4">
          <h2 className="mb-1 font-semibold">Update this request collection</h2>
          <p className="mb-3">
            This collection uses the previous request format. Migrate it to use WEXL. The migrated files will become the saved source of truth.
          </p>
          <button type="button" className={PRIMARY} onClick={() => void migrate()} disabled={migrating}>
            {migrating ? "Migrating…" : "Migrate"}
          </button>
        </div>
      )}
      {(state === "checking" || state === "loading") && <p className="opacity-70">Loading request…</p>}
      {error && (
        <div className="mt-2">
          <ErrorText>{error}</ErrorText>
          {state === "failed" && (
            <button type="button" className={`${BUTTON} mt-2`} onClick={() => void check()}>
              Reload request
            </button>
          )}
        </div>
      )}
    </div>
  );
}
