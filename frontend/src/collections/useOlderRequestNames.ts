import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import { wexlCommands } from "./commands";
import type { WexlDiscovery } from "./model";

export interface OlderEntry {
  names: string[];
  loading: boolean;
  failed: boolean;
  loaded: boolean;
}

// The request names of the expanded older collections, read again whenever
// the discovery, the found paths, the expanded set or the retry counter
// change; answers arriving after the next change are dropped.
export function useOlderRequestNames(
  discovery: WexlDiscovery | null,
  found: readonly string[],
  olderPaths: readonly string[],
  expanded: ReadonlySet<string>,
) {
  const ipc = useIpc();
  const wexl = useMemo(() => wexlCommands(ipc), [ipc]);
  const [entries, setEntries] = useState<Record<string, OlderEntry>>({});
  const entriesRef = useRef(entries);
  entriesRef.current = entries;
  const [retries, setRetries] = useState(0);
  const generation = useRef(0);

  useEffect(() => {
    const current = ++generation.current;
    const wanted = olderPaths.filter((path) => expanded.has(path));
    for (const path of wanted) {
      if (!entriesRef.current[path]?.loaded) {
        setEntries((all) => ({ ...all, [path]: { names: [], loading: true, failed: false, loaded: false } }));
      }
      wexl.legacyRequests({ path }).then(
        (answer) => {
          if (generation.current !== current) return;
          const names = Array.isArray(answer) ? answer.filter((name): name is string => typeof name === "string") : [];
          setEntries((all) => ({ ...all, [path]: { names, loading: false, failed: false, loaded: true } }));
        },
        () => {
          if (generation.current !== current) return;
          setEntries((all) => ({ ...all, [path]: { names: [], loading: false, failed: true, loaded: false } }));
        },
      );
    }
    return () => {
      // A change or unmount: answers of this round no longer count.
      if (generation.current === current) generation.current += 1;
    };
    // The older paths follow from the discovery and the found paths.
  }, [discovery, found, expanded, retries, wexl]);

  const retry = useCallback(() => setRetries((n) => n + 1), []);
  return { entries, retry };
}
