import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { useTabs } from "../lib/tabs/TabProvider";
import type { Tab } from "../lib/tabs/types";
import { useIpc } from "../lib/ipc/IpcProvider";
import { environmentCommands } from "./commands";
import {
  effectiveVariables,
  failureMessage,
  sameEnvironments,
  toEnvironment,
  toEnvironmentMap,
  type AppEnvironment,
  type AppEnvVarState,
  type EnvironmentMap,
} from "./model";

export interface EnvironmentContextValue {
  globalEnvironments: EnvironmentMap;
  collectionEnvironments: EnvironmentMap;
  collectionEnvironmentsLoading: boolean;
  collectionEnvironmentsError: string | null;
  // The collection of the active request tab, or null for other tabs.
  activeCollectionPath: string | null;
  // The active tab is a request-document tab (its environments are files).
  activeIsRequestDocument: boolean;
  selectedGlobalEnvironmentKey: string | null;
  selectedCollectionEnvironmentKeys: Record<string, string | null>;
  currentSelectedCollectionKey: string | null;
  // The selected records (null without a selection or for a key that left).
  selectedGlobalEnvironment: AppEnvironment | null;
  selectedCollectionEnvironment: AppEnvironment | null;
  effectiveEnvironmentVariables: Record<string, string>;
  // Changes whenever the selections or the selected records change, so a
  // request editor knows its previews are stale.
  contextRevision: number;
  selectGlobalEnvironment: (key: string | null) => void;
  selectCollectionEnvironment: (key: string | null) => void;
  addGlobalEnvironment: (environment: AppEnvironment) => Promise<void>;
  deleteGlobalEnvironment: (name: string) => Promise<void>;
  updateGlobalEnvironment: (name: string, variables: AppEnvVarState[]) => Promise<void>;
  updateCollectionEnvironment: (name: string, variables: AppEnvVarState[]) => Promise<void>;
  deleteCollectionEnvironment: (name: string) => Promise<void>;
  refreshCollectionEnvironments: () => void;
}

interface CollectionLoad {
  environments: EnvironmentMap;
  loading: boolean;
  loaded: boolean;
  error: string | null;
}

const EMPTY: EnvironmentMap = {};
const LOAD_FALLBACK = "Unable to load collection environments.";

const EnvironmentContext = createContext<EnvironmentContextValue | null>(null);

// The collection of a request tab: the document's source directory, else the
// folder of an older request tab.
export function collectionPathOf(tab: Tab | null | undefined): string | null {
  if (!tab || tab.type !== "request") return null;
  if (typeof tab.wexlSourceDirectory === "string" && tab.wexlSourceDirectory !== "") return tab.wexlSourceDirectory;
  return typeof tab.folderPath === "string" && tab.folderPath !== "" ? tab.folderPath : null;
}

export function isRequestDocumentTab(tab: Tab | null | undefined): boolean {
  return !!tab && tab.type === "request" && typeof tab.wexlPath === "string";
}

// Global environments from the application state, collection environments
// loaded per collection, and the selections (in memory only: after a restart
// nothing is selected).
export function EnvironmentProvider({ children }: { children: ReactNode }) {
  const ipc = useIpc();
  const commands = useMemo(() => environmentCommands(ipc), [ipc]);
  const rawGlobal = useAppStateSelector((s) => s.environments);
  const requestCollections = useAppStateSelector((s) => s.requestCollections);
  const globalEnvironments = useMemo(() => toEnvironmentMap(rawGlobal), [rawGlobal]);
  const { tabs, activeTabId } = useTabs();
  const activeTab = tabs.find((tab) => tab.id === activeTabId) ?? null;
  const activePath = collectionPathOf(activeTab);
  const documentTab = isRequestDocumentTab(activeTab);
  const documentPath = documentTab ? activePath : null;

  const [loads, setLoads] = useState<Record<string, CollectionLoad>>({});
  const loadsRef = useRef(loads);
  loadsRef.current = loads;
  const sequences = useRef(new Map<string, number>());
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const patchLoad = useCallback((path: string, patch: (current: CollectionLoad) => CollectionLoad) => {
    setLoads((all) => {
      const current = all[path] ?? { environments: EMPTY, loading: false, loaded: false, error: null };
      const next = patch(current);
      return next === current ? all : { ...all, [path]: next };
    });
  }, []);

  const invalidate = useCallback((path: string) => {
    const sequence = (sequences.current.get(path) ?? 0) + 1;
    sequences.current.set(path, sequence);
    return sequence;
  }, []);

  const load = useCallback(
    (path: string) => {
      const sequence = invalidate(path);
      patchLoad(path, (current) => (current.loading ? current : { ...current, loading: true }));
      const latest = () => mounted.current && sequences.current.get(path) === sequence;
      commands.load(path).then(
        (answer) => {
          if (!latest()) return;
          const environments = toEnvironmentMap(answer);
          patchLoad(path, (current) => ({
            environments: current.loaded && sameEnvironments(current.environments, environments) ? current.environments : environments,
            loading: false,
            loaded: true,
            error: null,
          }));
        },
        (error: unknown) => {
          if (!latest()) return;
          patchLoad(path, (current) => ({ ...current, loading: false, error: failureMessage(error, LOAD_FALLBACK) }));
        },
      );
    },
    [commands, invalidate, patchLoad],
  );

  const documentPathRef = useRef(documentPath);
  documentPathRef.current = documentPath;
  useEffect(() => {
    if (documentPath !== null) load(documentPath);
  }, [documentPath, load]);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    ipc
      .listen("wexl_collections_changed", () => {
        if (documentPathRef.current !== null) load(documentPathRef.current);
      })
      .then(
        (unlisten) => {
          if (gone) unlisten();
          else stop = unlisten;
        },
        (error: unknown) => console.error("Failed to listen to wexl_collections_changed", error),
      );
    return () => {
      gone = true;
      stop?.();
    };
  }, [ipc, load]);

  const olderCollection = useMemo(
    () => (documentTab || activePath === null ? null : (requestCollections.find((c) => c.folderPath === activePath) ?? null)),
    [documentTab, activePath, requestCollections],
  );
  const olderEnvironments = useMemo(
    () => (olderCollection ? toEnvironmentMap(olderCollection.collectionEnvironments) : EMPTY),
    [olderCollection],
  );
  const documentLoad = documentPath !== null ? loads[documentPath] : undefined;
  const collectionEnvironments = documentPath !== null ? (documentLoad?.environments ?? EMPTY) : olderEnvironments;
  const collectionEnvironmentsLoading = documentPath !== null && !(documentLoad?.loaded ?? false) && (documentLoad?.error ?? null) === null;
  const collectionEnvironmentsError = documentPath !== null ? (documentLoad?.error ?? null) : null;

  const [selectedGlobalEnvironmentKey, setSelectedGlobal] = useState<string | null>(null);
  const [selectedCollectionEnvironmentKeys, setSelectedCollection] = useState<Record<string, string | null>>({});
  const currentSelectedCollectionKey = activePath !== null ? (selectedCollectionEnvironmentKeys[activePath] ?? null) : null;
  const selectedGlobalEnvironment = selectedGlobalEnvironmentKey !== null ? (globalEnvironments[selectedGlobalEnvironmentKey] ?? null) : null;
  const selectedCollectionEnvironment =
    currentSelectedCollectionKey !== null ? (collectionEnvironments[currentSelectedCollectionKey] ?? null) : null;
  const effectiveEnvironmentVariables = useMemo(
    () => effectiveVariables(selectedGlobalEnvironment, selectedCollectionEnvironment),
    [selectedGlobalEnvironment, selectedCollectionEnvironment],
  );

  const revision = useRef({ value: 0, inputs: [] as unknown[] });
  const inputs = [selectedGlobalEnvironmentKey, currentSelectedCollectionKey, selectedGlobalEnvironment, selectedCollectionEnvironment, activePath];
  if (inputs.some((input, i) => !Object.is(input, revision.current.inputs[i]))) {
    revision.current = { value: revision.current.value + 1, inputs };
  }
  const contextRevision = revision.current.value;

  const activePathRef = useRef(activePath);
  activePathRef.current = activePath;
  const documentTabRef = useRef(documentTab);
  documentTabRef.current = documentTab;

  const selectGlobalEnvironment = useCallback((key: string | null) => setSelectedGlobal(key), []);
  const selectCollectionEnvironment = useCallback((key: string | null) => {
    const path = activePathRef.current;
    if (path === null) {
      console.warn("Attempted to select collection environment without an active request tab context.");
      return;
    }
    setSelectedCollection((all) => (all[path] === key ? all : { ...all, [path]: key }));
  }, []);

  const logged = useCallback(async (text: string, run: () => Promise<unknown>) => {
    try {
      await run();
    } catch (error) {
      console.error(text, error);
      throw error;
    }
  }, []);

  const addGlobalEnvironment = useCallback(
    (environment: AppEnvironment) => logged("Failed to add global environment:", () => commands.addGlobal(environment)),
    [commands, logged],
  );
  const deleteGlobalEnvironment = useCallback(
    async (name: string) => {
      await logged("Failed to delete global environment:", () => commands.deleteGlobal(name));
      setSelectedGlobal((key) => (key === name ? null : key));
    },
    [commands, logged],
  );
  const updateGlobalEnvironment = useCallback(
    (name: string, variables: AppEnvVarState[]) =>
      logged("Failed to update global environment:", () => commands.updateGlobal(name, variables)),
    [commands, logged],
  );

  // The collection path a change applies to, checked before any command.
  const documentPathForChange = useCallback((verb: "update" | "delete"): string => {
    const path = activePathRef.current;
    if (path === null) throw new Error(`Cannot ${verb} collection environment without an active collection path`);
    const current = loadsRef.current[path];
    if (current?.error) throw new Error(current.error);
    if (!current?.loaded) throw new Error("Load collection environments before editing them.");
    return path;
  }, []);

  const updateCollectionEnvironment = useCallback(
    async (name: string, variables: AppEnvVarState[]) => {
      if (!documentTabRef.current) {
        const path = activePathRef.current;
        if (path === null) throw new Error("Cannot update collection environment without an active collection path");
        await commands.updateOlderCollection(path, name, variables);
        return;
      }
      const path = documentPathForChange("update");
      invalidate(path);
      const saved = toEnvironment(await commands.save(path, name, variables), name);
      invalidate(path);
      patchLoad(path, (current) => ({ ...current, loading: false, environments: { ...current.environments, [name]: saved } }));
    },
    [commands, documentPathForChange, invalidate, patchLoad],
  );

  const deleteCollectionEnvironment = useCallback(
    async (name: string) => {
      let path: string;
      if (!documentTabRef.current) {
        const older = activePathRef.current;
        if (older === null) throw new Error("Cannot delete collection environment without an active collection path");
        await commands.deleteOlderCollection(older, name);
        path = older;
      } else {
        path = documentPathForChange("delete");
        invalidate(path);
        await commands.delete(path, name);
        invalidate(path);
        patchLoad(path, (current) => {
          const environments = { ...current.environments };
          delete environments[name];
          return { ...current, loading: false, environments };
        });
      }
      setSelectedCollection((all) => (all[path] === name ? { ...all, [path]: null } : all));
    },
    [commands, documentPathForChange, invalidate, patchLoad],
  );

  const refreshCollectionEnvironments = useCallback(() => {
    if (documentPathRef.current !== null) load(documentPathRef.current);
  }, [load]);

  const value = useMemo<EnvironmentContextValue>(
    () => ({
      globalEnvironments,
      collectionEnvironments,
      collectionEnvironmentsLoading,
      collectionEnvironmentsError,
      activeCollectionPath: activePath,
      activeIsRequestDocument: documentTab,
      selectedGlobalEnvironmentKey,
      selectedCollectionEnvironmentKeys,
      currentSelectedCollectionKey,
      selectedGlobalEnvironment,
      selectedCollectionEnvironment,
      effectiveEnvironmentVariables,
      contextRevision,
      selectGlobalEnvironment,
      selectCollectionEnvironment,
      addGlobalEnvironment,
      deleteGlobalEnvironment,
      updateGlobalEnvironment,
      updateCollectionEnvironment,
      deleteCollectionEnvironment,
      refreshCollectionEnvironments,
    }),
    [
      globalEnvironments,
      collectionEnvironments,
      collectionEnvironmentsLoading,
      collectionEnvironmentsError,
      activePath,
      documentTab,
      selectedGlobalEnvironmentKey,
      selectedCollectionEnvironmentKeys,
      currentSelectedCollectionKey,
      selectedGlobalEnvironment,
      selectedCollectionEnvironment,
      effectiveEnvironmentVariables,
      contextRevision,
      selectGlobalEnvironment,
      selectCollectionEnvironment,
      addGlobalEnvironment,
      deleteGlobalEnvironment,
      updateGlobalEnvironment,
      updateCollectionEnvironment,
      deleteCollectionEnvironment,
      refreshCollectionEnvironments,
    ],
  );
  return <EnvironmentContext.Provider value={value}>{children}</EnvironmentContext.Provider>;
}

export function useEnvironmentContext(): EnvironmentContextValue {
  const value = useContext(EnvironmentContext);
  if (!value) throw new Error("useEnvironmentContext must be used within an EnvironmentProvider");
  return value;
}

// For screens that also render outside the provider (tests, previews).
export function useOptionalEnvironmentContext(): EnvironmentContextValue | null {
  return useContext(EnvironmentContext);
}
