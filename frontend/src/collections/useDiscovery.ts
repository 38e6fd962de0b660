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
// every `wexl_collections_changed`. Every load takes a sequence number and
// only the newest one started counts; answers after unmount are dropped.
export function useDiscovery(fallback: string): DiscoveryState {
  const ipc = useIpc();
  const commands = useMemo(() => wexlCommands(ipc), [ipc]);
  const [discovery, setDiscoveryState] = useState<WexlDiscovery | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [watchError, setWatchError] = useState<string | null>(null);
  const latest = useRef(new Latest());

  // One load at a time: a request arriving while one runs (a burst of watch
  // events for one save, say) is served by one more load started when it
  // ends, so the list always reflects the newest change without reading the
  // folder once per event.
  const running = useRef(false);
  const again = useRef(false);
  const reloadRef = useRef<() => void>(() => {});
  const reload = useCallback(() => {
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    const token = latest.current.start();
    setLoading(true);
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
      .finally(() => {
        running.current = false;
        if (!latest.current.isLatest(token)) return;
        if (again.current) {
          again.current = false;
          reloadRef.current();
        } else {
          setLoading(false);
        }
      });
  }, [commands, fallback]);
  reloadRef.current = reload;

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
  return { discovery, loading, error, watchError, reload, setDiscovery, setError };
}
