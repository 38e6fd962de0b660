import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { useActiveTab, useTabs } from "../lib/tabs/TabProvider";
import { commandErrorMessage } from "../lib/ipc/errors";
import { useIpc } from "../lib/ipc/IpcProvider";

import { SNAPSHOT_SOURCE_TYPE, snapshotCommands } from "./commands";
import { snapshotsOf, type SnapshotRecord } from "./model";

export const SNAPSHOT_REFRESH_MS = 60_000;

export interface SnapshotLists {
  snapshots: SnapshotRecord[];
  isLoading: boolean;
  // Set once the first read of the list has answered (either way).
  isLoaded: boolean;
  error: string | null;
  refresh: () => Promise<void>;
  deletedSnapshots: SnapshotRecord[];
  isDeletedSnapshotsLoading: boolean;
  deletedSnapshotsError: string | null;
  refreshDeletedSnapshots: () => Promise<void>;
}

const SnapshotContext = createContext<SnapshotLists | null>(null);

// The snapshot list and the removed-snapshot list of one source type, read
// at start, every minute, after every export that ends or is cancelled, on
// every record change of this source type, and when a snapshot tab becomes
// active. Only the newest read of each list writes its answer.
export function SnapshotProvider({ children, sourceType = SNAPSHOT_SOURCE_TYPE }: { children: ReactNode; sourceType?: string }) {
  const ipc = useIpc();
  const commands = useMemo(() => snapshotCommands(ipc, sourceType), [ipc, sourceType]);
  const [list, setList] = useState<{ snapshots: SnapshotRecord[]; isLoading: boolean; isLoaded: boolean; error: string | null }>({
    snapshots: [],
    isLoading: true,
    isLoaded: false,
    error: null,
  });
  const [deleted, setDeleted] = useState<{ snapshots: SnapshotRecord[]; isLoading: boolean; error: string | null }>({
    snapshots: [],
    isLoading: true,
    error: null,
  });
  const listGeneration = useRef(0);
  const deletedGeneration = useRef(0);

  const refresh = useCallback(async () => {
    const generation = ++listGeneration.current;
    setList((current) => ({ ...current, isLoading: true }));
    try {
      const answer = await commands.list();
      if (generation !== listGeneration.current) return;
      setList({ snapshots: snapshotsOf(answer), isLoading: false, isLoaded: true, error: null });
    } catch (error) {
      if (generation !== listGeneration.current) return;
      // The previous list stays.
      setList((current) => ({ ...current, isLoading: false, isLoaded: true, error: commandErrorMessage(error, "Unable to load snapshots.") }));
    }
  }, [commands]);

  const refreshDeletedSnapshots = useCallback(async () => {
    const generation = ++deletedGeneration.current;
    setDeleted((current) => ({ ...current, isLoading: true }));
    try {
      const answer = await commands.listDeleted();
      if (generation !== deletedGeneration.current) return;
      setDeleted({ snapshots: snapshotsOf(answer), isLoading: false, error: null });
    } catch (error) {
      if (generation !== deletedGeneration.current) return;
      setDeleted((current) => ({ ...current, isLoading: false, error: commandErrorMessage(error, "Unable to load deleted snapshots.") }));
    }
  }, [commands]);

  useEffect(() => {
    void refresh();
    void refreshDeletedSnapshots();
    const timer = setInterval(() => void refresh(), SNAPSHOT_REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh, refreshDeletedSnapshots]);

  useEffect(() => {
    let gone = false;
    const stops: (() => void)[] = [];
    const follow = (name: "export_job_completed" | "export_job_cancelled" | "snapshot_record_updated", handle: (payload: unknown) => void) => {
      ipc
        .listen(name, (event) => handle(event.payload))
        .then(
          (stop) => (gone ? stop() : stops.push(stop)),
          (error: unknown) => console.error(`Failed to listen for ${name}`, error),
        );
    };
    follow("export_job_completed", () => void refresh());
    follow("export_job_cancelled", () => void refresh());
    follow("snapshot_record_updated", (payload) => {
      const type = payload && typeof payload === "object" ? (payload as Record<string, unknown>).sourceType : undefined;
      if (type === undefined || type === null || type === sourceType) void refresh();
    });
    return () => {
      gone = true;
      for (const stop of stops) stop();
    };
  }, [ipc, refresh, sourceType]);

  // A snapshot tab coming to the front reads the list again.
  const { activeTabId, activeTabType } = useActiveTab();
  const { tabs } = useTabs();
  const activeSnapshot = useMemo(() => {
    if (activeTabType !== "sql") return null;
    const tab = tabs.find((t) => t.id === activeTabId);
    return tab && (tab.sourceType ?? SNAPSHOT_SOURCE_TYPE) === sourceType ? `${tab.id}` : null;
  }, [activeTabId, activeTabType, tabs, sourceType]);
  const firstActive = useRef(true);
  useEffect(() => {
    if (firstActive.current) {
      firstActive.current = false;
      return;
    }
    if (activeSnapshot !== null) void refresh();
  }, [activeSnapshot, refresh]);

  const value = useMemo<SnapshotLists>(
    () => ({
      snapshots: list.snapshots,
      isLoading: list.isLoading,
      isLoaded: list.isLoaded,
      error: list.error,
      refresh,
      deletedSnapshots: deleted.snapshots,
      isDeletedSnapshotsLoading: deleted.isLoading,
      deletedSnapshotsError: deleted.error,
      refreshDeletedSnapshots,
    }),
    [list, deleted, refresh, refreshDeletedSnapshots],
  );
  return <SnapshotContext.Provider value={value}>{children}</SnapshotContext.Provider>;
}

export function useSnapshots(): SnapshotLists {
  const value = useContext(SnapshotContext);
  if (!value) throw new Error("useSnapshots must be used within a SnapshotProvider");
  return value;
}

// The lists where a provider is mounted, else null.
export function useOptionalSnapshots(): SnapshotLists | null {
  return useContext(SnapshotContext);
}
