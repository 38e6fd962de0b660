import { useEffect, useMemo, useRef, useState } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import { wexlCommands } from "./commands";
import { failureMessage, lastPathComponent, Latest, toCollection, type WexlCollection, type WexlDocumentSnapshot } from "./model";
import { BUTTON, ErrorText, Modal, PRIMARY } from "../lib/ui/forms";

export const REQUEST_GONE = "This request is no longer in the collection. Close this dialog and choose another request.";
const FALLBACK = "Unable to complete this action. Try again.";

// Migrates an older collection in place, tracks it as a request-document
// collection and opens the request the user clicked.
export function MigrationDialog({
  path,
  name,
  pendingOther,
  onBegin,
  onEnd,
  onTracked,
  onOpen,
  onReload,
  onClose,
}: {
  path: string;
  name: string;
  pendingOther: boolean;
  onBegin: () => boolean;
  onEnd: () => void;
  onTracked: (collection: WexlCollection) => void;
  onOpen: (snapshot: WexlDocumentSnapshot) => void;
  onReload: () => void;
  onClose: () => void;
}) {
  const ipc = useIpc();
  const wexl = useMemo(() => wexlCommands(ipc), [ipc]);
  const [migrating, setMigrating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const attempts = useRef(new Latest());
  useEffect(() => {
    const latest = attempts.current;
    latest.resume();
    return () => latest.stop();
  }, []);

  const migrate = async () => {
    if (migrating || pendingOther || !onBegin()) return;
    const token = attempts.current.start();
    setMigrating(true);
    setError(null);
    try {
      await wexl.migrate({ path });
      const collection = toCollection(await wexl.track({ path }));
      if (!attempts.current.isLatest(token)) return;
      onTracked(collection);
      const request = collection.requests.find((snapshot) => snapshot.document.name === name);
      if (!request) {
        setError(REQUEST_GONE);
      } else {
        onOpen(request);
        onClose();
      }
      onReload();
    } catch (failure) {
      if (attempts.current.isLatest(token)) setError(failureMessage(failure, FALLBACK));
    } finally {
      onEnd();
      if (attempts.current.isLatest(token)) setMigrating(false);
    }
  };

  return (
    <Modal open title="Migrate collection?" locked={migrating} onClose={onClose} description={`Migrate ‘${lastPathComponent(path)}’ to open its requests.`}>
      {error && <ErrorText testId="migration-error">{error}</ErrorText>}
      <div className="mt-3 flex justify-end gap-2">
        <button type="button" className={BUTTON} onClick={onClose} disabled={migrating}>
          Cancel
        </button>
        <button type="button" className={PRIMARY} onClick={() => void migrate()} disabled={migrating || pendingOther}>
          {migrating ? "Migrating…" : "Migrate collection"}
        </button>
      </div>
    </Modal>
  );
}
