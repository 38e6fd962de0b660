import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import { wexlCommands } from "./commands";
import { failureMessage, Latest, toDiscovery, type WexlDiscovery } from "./model";

export const WATCH_HINT = ". Use Refresh collections to check for changes.";

export interface DiscoveryState {
  discovery: WexlDiscovery | null;
  loading: boolean;
  error: string | null;
  watchError: string | null;
  reload: () => void;
  setDiscovery: (change: (current: WexlDiscovery | null) => WexlDiscovery) => void;
  setError: (error: string | null) => void;
}

// The collections as `wexl_discover` lists them, read at mount and again on
// every `wexl_collections_changed`. Loads may overlap: only the newest one
// started is kept, answers after unmount are dropped.
export function useDiscovery(fallback: string): DiscoveryState {
  const ipc = useIpc();
  const commands = useMemo(() => wexlCommands(ipc), [ipc]);
  const [discovery, setDiscoveryState] = useState<WexlDiscovery | null>(null);
  const [pending, setPending] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [watchError, setWatchError] = useState<string | null>(null);
  const latest = useRef(new Latest());

  const reload = useCallback(() => {
    const token = latest.current.start();
    setPending((n) => n + 1);
    commands
      .discover()
      .then(
        (answer) => {
          if (!latest.current.isLatest(token)) return;
          setDiscoveryState(toDiscovery(answer));
          setError(null);
        },
        (failure: unknown) => {
          if (!latest.current.isLatest(token)) return;
          setError(failureMessage(failure, fallback));
        },
      )
      .finally(() => setPending((n) => n - 1));
  }, [commands, fallback]);

  useEffect(() => {
    const guard = latest.current;
    guard.resume();
    reload();
    let stop: (() => void) | null = null;
    let gone = false;
    ipc.listen("wexl_collections_changed", () => reload()).then(
      (unlisten) => {
        if (gone) {
          unlisten();
          return;
        }
        stop = unlisten;
        setWatchError(null);
        reload();
      },
      (failure: unknown) => {
        if (gone) return;
        setWatchError(failureMessage(failure, fallback) + WATCH_HINT);
        reload();
      },
    );
    return () => {
      gone = true;
      guard.stop();
      stop?.();
    };
  }, [ipc, reload, fallback]);

  const setDiscovery = useCallback((change: (current: WexlDiscovery | null) => WexlDiscovery) => setDiscoveryState(change), []);
  return { discovery, loading: pending > 0, error, watchError, reload, setDiscovery, setError };
}
