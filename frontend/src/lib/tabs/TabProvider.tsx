import { useQueryClient } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";

import { useIpc } from "../ipc/IpcProvider";
import { queryKeys } from "../state/queryKeys";
import {
  newAthenaTab,
  newDsqlConsoleTab,
  newDsqlTableTab,
  newRequestDocumentTab,
  newRequestTab,
  newSettingsTab,
  newSnapshotTab,
  newTableTab,
} from "./ids";
import { restoreTabs } from "./normalize";
import { abandonRunningQuery } from "./runningQueries";
import { abandonSqlTabRuns } from "./runRegistry";
import { addTabTo, closedTabs, mayClose, patchTab, removeTabFrom, type TabListChange, type TabListState } from "./operations";
import { ACTIVE_TAB_KEY, TABS_KEY, readJson, writeJson, type KeyValueStore } from "./storage";
import { TabNotes, TabNotesContext } from "./tabNotes";
import type { DsqlTab, Tab, TabKind } from "./types";

type CloseHandler = () => boolean | Promise<boolean>;
// Work a screen must do when one of its tabs closes (a running query to
// cancel, a session to close); registered by the screen.
export type TabCleanup = (tab: Tab) => void | Promise<void>;

export interface TabContextValue {
  tabs: Tab[];
  activeTabId: string | null;
  addTab: (tab: Tab) => void;
  removeTab: (id: string) => void;
  requestCloseTab: (id: string) => Promise<boolean>;
  // The question a tab asks before it closes (unsaved or staged work), on a
  // tab of any kind; its answer decides whether the tab closes.
  registerRequestTabCloseHandler: (id: string, handler: CloseHandler) => () => void;
  registerTabCleanup: (cleanup: TabCleanup) => () => void;
  setActiveTab: (id: string) => void;
  updateTabTableMode: (id: string, mode: string) => void;
  updateTabTableQueryParams: (id: string, queryParams: unknown) => void;
  updateTabTableModeAndParams: (id: string, mode: string, queryParams: unknown) => void;
  updateTabAttributes: (id: string, attributes: unknown[]) => void;
  updateTabScanParams: (id: string, scanParams: unknown) => void;
  updateTabStagedUpdates: (id: string, stagedUpdates: unknown) => void;
  updateRequestTabWexlState: (id: string, patch: Record<string, unknown>) => void;
  updateSqlTabQuery: (id: string, queryText: string) => void;
  updateAthenaTabQuery: (id: string, queryText: string) => void;
  updateAthenaTabState: (id: string, patch: Record<string, unknown>) => void;
  updateAthenaTabSettings: (id: string, workgroup: string | null, outputLocation: string | null) => void;
  updateSettingsTabDiscoveryState: (id: string, patch: { selectedProfile?: unknown; selectedRegions?: unknown }) => void;
  updateDsqlTabState: (id: string, patch: Record<string, unknown>) => void;
}

export interface ActiveTabValue {
  activeTabId: string | null;
  activeTabType: TabKind | null;
  activeTabTarget: string | null;
}

type TabUpdaters = Omit<
  TabContextValue,
  "tabs" | "activeTabId" | "addTab" | "removeTab" | "requestCloseTab" | "registerRequestTabCloseHandler" | "registerTabCleanup" | "setActiveTab"
>;

const TabContext = createContext<TabContextValue | null>(null);
const ActiveTabContext = createContext<ActiveTabValue | null>(null);

export function isOnboardingPath(path: string): boolean {
  const lower = path.toLowerCase();
  return lower === "/onboarding" || lower.startsWith("/onboarding/");
}

function browserStorage(): KeyValueStore {
  return window.localStorage;
}

function readInitial(store: KeyValueStore): TabListState & { navigateTo: string | null; changed: boolean } {
  const restored = restoreTabs(readJson<unknown>(store, TABS_KEY, []), readJson<string | null>(store, ACTIVE_TAB_KEY, null));
  // No run survives a restart.
  const tabs = restored.tabs.map((tab) => (tab.type === "request" && tab.wexlRunning === true ? { ...tab, wexlRunning: false } : tab));
  return { tabs, activeTabId: restored.activeTabId, navigateTo: restored.navigateTo, changed: restored.changed };
}

function trimmedOrNull(value: string | null): string | null {
  const trimmed = value?.trim() ?? "";
  return trimmed === "" ? null : trimmed;
}

// The tabbed workspace: the tab list in strip order and the active tab, kept
// in local storage on every change; the path always follows the active tab.
export function TabProvider({ children, storage }: { children: ReactNode; storage?: KeyValueStore }) {
  const store = useMemo(() => storage ?? browserStorage(), [storage]);
  const navigate = useNavigate();
  const location = useLocation();
  const ipc = useIpc();
  const queryClient = useQueryClient();
  const [initial] = useState(() => readInitial(store));
  const [state, setState] = useState<TabListState>({ tabs: initial.tabs, activeTabId: initial.activeTabId });
  const stateRef = useRef(state);
  stateRef.current = state;
  const closeHandlers = useRef(new Map<string, CloseHandler>());
  const pendingCloses = useRef(new Map<string, Promise<boolean>>());
  const cleanups = useRef(new Set<TabCleanup>());
  const [notes] = useState(() => new TabNotes());

  // The router's navigate changes with every location; the tab actions must
  // not, or every effect that depends on one would run again on each move.
  const navigateRef = useRef(navigate);
  useEffect(() => {
    navigateRef.current = navigate;
  }, [navigate]);
  const apply = useCallback((change: TabListChange) => {
    stateRef.current = { tabs: change.tabs, activeTabId: change.activeTabId };
    setState(stateRef.current);
    if (change.navigateTo !== null) navigateRef.current(change.navigateTo);
  }, []);

  // At mount: go to the active tab's path, unless onboarding is shown.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    if (isOnboardingPath(location.pathname)) return;
    const active = initial.tabs.find((tab) => tab.id === initial.activeTabId);
    const target = initial.navigateTo ?? active?.path ?? null;
    if (target !== null && target !== location.pathname) navigate(target, { replace: true });
  }, [initial, location.pathname, navigate]);

  // Every change is stored at once.
  useEffect(() => {
    writeJson(store, TABS_KEY, state.tabs);
    writeJson(store, ACTIVE_TAB_KEY, state.activeTabId);
  }, [store, state]);

  // Clean-up of the tabs that left the list, whatever closed them.
  const previousTabs = useRef(state.tabs);
  useEffect(() => {
    const gone = closedTabs(previousTabs.current, state.tabs);
    previousTabs.current = state.tabs;
    for (const tab of gone) {
      closeHandlers.current.delete(tab.id);
      notes.forget(tab.id);
      // A query still out for the tab is released when it answers.
      abandonSqlTabRuns(tab.id);
      if (tab.type === "sql") {
        // A query still running is stopped; its run releases a result that comes anyway.
        ipc
          .invoke("cancel_table_snapshot_query", { tabId: tab.id })
          .catch((error: unknown) => console.error("Failed to stop the snapshot query of a closed tab", error));
        const key = queryKeys.sqlTabResult(tab.id);
        const result = queryClient.getQueryData<Record<string, unknown>>(key);
        queryClient.removeQueries({ queryKey: key, exact: true });
        if (result && typeof result.arrowIpcPath === "string") {
          ipc
            .invoke("ack_table_snapshot_query_result", {
              sourceType: tab.sourceType,
              snapshotId: tab.sourceId,
              arrowIpcPath: result.arrowIpcPath,
            })
            .catch((error: unknown) => console.error("Failed to delete snapshot query result", error));
        }
      } else if (tab.type === "athena") {
        // A query still running is stopped; its run releases a result that comes anyway.
        const running = abandonRunningQuery(tab.id);
        if (running) {
          const { profileName, region, queryExecutionId, tabId, flowId } = running;
          ipc
            .invoke("cancel_athena_query", { request: { profileName, region, queryExecutionId, tabId, flowId } })
            .catch((error: unknown) => console.error("Failed to stop Athena query of a closed tab", error));
        }
        const key = queryKeys.sqlTabResult(tab.id);
        const result = queryClient.getQueryData<Record<string, unknown>>(key);
        queryClient.removeQueries({ queryKey: key, exact: true });
        if (result && typeof result.arrowIpcPath === "string" && typeof result.queryExecutionId === "string") {
          ipc
            .invoke("ack_athena_query_result", { queryExecutionId: result.queryExecutionId, arrowIpcPath: result.arrowIpcPath })
            .catch((error: unknown) => console.error("Failed to delete Athena query result", error));
        }
      } else if (tab.type === "table") {
        // A read still waiting on DynamoDB is abandoned with its tab.
        ipc.invoke("cancel_table_reads", { tabId: tab.id }).catch((error: unknown) => console.error("Failed to cancel the tab's reads", error));
      } else if (tab.type === "dsql") {
        queryClient.removeQueries({ queryKey: queryKeys.dsqlTablePages((tab as DsqlTab).connectionId, tab.id) });
      }
      for (const cleanup of cleanups.current) {
        Promise.resolve()
          .then(() => cleanup(tab))
          .catch((error: unknown) => console.error("Tab clean-up failed", error));
      }
    }
  }, [state.tabs, ipc, queryClient, notes]);

  const addTab = useCallback((tab: Tab) => apply(addTabTo(stateRef.current, tab)), [apply]);
  const removeTab = useCallback((id: string) => apply(removeTabFrom(stateRef.current, id)), [apply]);
  const setActiveTab = useCallback(
    (id: string) => {
      const tab = stateRef.current.tabs.find((open) => open.id === id);
      if (tab) apply({ tabs: stateRef.current.tabs, activeTabId: id, navigateTo: tab.path });
    },
    [apply],
  );

  const requestCloseTab = useCallback(
    (id: string): Promise<boolean> => {
      const pending = pendingCloses.current.get(id);
      if (pending) return pending;
      if (!mayClose(stateRef.current.tabs, id)) return Promise.resolve(false);
      const handler = closeHandlers.current.get(id);
      if (!handler) {
        removeTab(id);
        return Promise.resolve(true);
      }
      const previousActive = stateRef.current.activeTabId;
      if (previousActive !== id) setActiveTab(id);
      const closing = (async () => {
        let confirmed = false;
        try {
          confirmed = (await handler()) === true;
        } catch (error) {
          console.error("Close handler failed", error);
          confirmed = false;
        }
        if (confirmed) {
          removeTab(id);
          if (previousActive !== null && previousActive !== id && stateRef.current.tabs.some((open) => open.id === previousActive)) {
            setActiveTab(previousActive);
          }
        }
        return confirmed;
      })().finally(() => pendingCloses.current.delete(id));
      pendingCloses.current.set(id, closing);
      return closing;
    },
    [removeTab, setActiveTab],
  );

  const registerRequestTabCloseHandler = useCallback((id: string, handler: CloseHandler) => {
    closeHandlers.current.set(id, handler);
    return () => {
      if (closeHandlers.current.get(id) === handler) closeHandlers.current.delete(id);
    };
  }, []);

  const registerTabCleanup = useCallback((cleanup: TabCleanup) => {
    cleanups.current.add(cleanup);
    return () => {
      cleanups.current.delete(cleanup);
    };
  }, []);

  const update = useCallback(
    (id: string, kind: TabKind | null, patch: Record<string, unknown>, onlyWhenDifferent = false) => {
      const tabs = patchTab(stateRef.current.tabs, id, kind, patch, onlyWhenDifferent);
      if (tabs !== stateRef.current.tabs) apply({ tabs, activeTabId: stateRef.current.activeTabId, navigateTo: null });
    },
    [apply],
  );

  // The updaters keep their identity while the tabs change, so an effect
  // that depends on one runs again only when its own inputs do.
  const updaters = useMemo<TabUpdaters>(
    () => ({
      updateTabTableMode: (id, mode) => update(id, "table", { mode }),
      updateTabTableQueryParams: (id, queryParams) => update(id, "table", { queryParams }),
      updateTabTableModeAndParams: (id, mode, queryParams) => update(id, "table", { mode, queryParams }),
      updateTabAttributes: (id, attributes) => update(id, "table", { attributes }),
      updateTabScanParams: (id, scanParams) => update(id, "table", { scanParams }),
      updateTabStagedUpdates: (id, stagedUpdates) => update(id, "table", { stagedUpdates }),
      updateRequestTabWexlState: (id, patch) => update(id, "request", patch, true),
      updateSqlTabQuery: (id, queryText) => update(id, "sql", { queryText }),
      updateAthenaTabQuery: (id, queryText) => update(id, "athena", { queryText }),
      updateAthenaTabState: (id, patch) => update(id, "athena", patch),
      updateAthenaTabSettings: (id, workgroup, outputLocation) =>
        update(id, "athena", { workgroup: trimmedOrNull(workgroup), outputLocation: trimmedOrNull(outputLocation) }),
      updateSettingsTabDiscoveryState: (id, patch) => {
        const given: Record<string, unknown> = {};
        if (patch.selectedProfile !== undefined) given.selectedProfile = patch.selectedProfile;
        if (patch.selectedRegions !== undefined) given.selectedRegions = patch.selectedRegions;
        update(id, "settings", given);
      },
      updateDsqlTabState: (id, patch) => update(id, "dsql", patch, true),
    }),
    [update],
  );

  const value = useMemo<TabContextValue>(
    () => ({
      tabs: state.tabs,
      activeTabId: state.activeTabId,
      addTab,
      removeTab,
      requestCloseTab,
      registerRequestTabCloseHandler,
      registerTabCleanup,
      setActiveTab,
      ...updaters,
    }),
    [state, addTab, removeTab, requestCloseTab, registerRequestTabCloseHandler, registerTabCleanup, setActiveTab, updaters],
  );

  const active = state.tabs.find((tab) => tab.id === state.activeTabId) ?? null;
  const activeValue = useMemo<ActiveTabValue>(
    () => ({
      activeTabId: state.activeTabId,
      activeTabType: active?.type ?? null,
      activeTabTarget: active?.type === "dsql" ? ((active as DsqlTab).target?.kind ?? "console") : null,
    }),
    [state.activeTabId, active],
  );

  return (
    <TabContext.Provider value={value}>
      <ActiveTabContext.Provider value={activeValue}>
        <TabNotesContext.Provider value={notes}>{children}</TabNotesContext.Provider>
      </ActiveTabContext.Provider>
    </TabContext.Provider>
  );
}

export function useTabs(): TabContextValue {
  const value = useContext(TabContext);
  if (!value) throw new Error("useTabs must be used within a TabProvider");
  return value;
}

export function useActiveTab(): ActiveTabValue {
  const value = useContext(ActiveTabContext);
  if (!value) throw new Error("useActiveTab must be used within a TabProvider");
  return value;
}

// The seven constructors: each builds its tab and adds it; the DSQL ones
// also return the tab.
export function useTabConstructors() {
  const { tabs, addTab } = useTabs();
  return useMemo(
    () => ({
      newTableTab: (...args: Parameters<typeof newTableTab>) => addTab(newTableTab(...args)),
      newRequestTab: (...args: Parameters<typeof newRequestTab>) => addTab(newRequestTab(...args)),
      // A document already open in a tab is activated instead.
      newRequestDocumentTab: (...args: Parameters<typeof newRequestDocumentTab>) => {
        const tab = newRequestDocumentTab(...args);
        const open = tabs.find((existing) => existing.type === "request" && existing.wexlPath === tab.wexlPath);
        addTab(open ?? tab);
      },
      newSnapshotTab: (...args: Parameters<typeof newSnapshotTab>) => addTab(newSnapshotTab(...args)),
      newAthenaTab: (...args: Parameters<typeof newAthenaTab>) => addTab(newAthenaTab(...args)),
      newDsqlConsoleTab: (connection: Parameters<typeof newDsqlConsoleTab>[0], displayName: string) => {
        const tab = newDsqlConsoleTab(connection, displayName, tabs);
        addTab(tab);
        return tab;
      },
      newDsqlTableTab: (...args: Parameters<typeof newDsqlTableTab>) => {
        const tab = newDsqlTableTab(...args);
        addTab(tab);
        return tab;
      },
      newSettingsTab: () => addTab(newSettingsTab()),
    }),
    [tabs, addTab],
  );
}
