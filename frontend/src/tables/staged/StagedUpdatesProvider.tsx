import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { arnRegion } from "../../lib/tabs/names";
import { useTabs } from "../../lib/tabs/TabProvider";
import { useTabNotesWriter } from "../../lib/tabs/tabNotes";
import type { Tab } from "../../lib/tabs/types";
import { toast } from "../../lib/toast/toastStore";
import { commandErrorMessage } from "../../lib/ipc/errors";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { mergeStaged, realChangeCount, type StagedChange, type StagedChanges } from "../editing/staged";
import { DiscardStagedDialog, type DiscardQuestion } from "./DiscardStagedDialog";

export interface StagedUpdatesValue {
  // The active table tab's staged changes (empty for other tabs).
  updates: StagedChanges;
  hasChanges: boolean;
  isCommitting: boolean;
  stageUpdates: {
    (changes: StagedChanges): void;
    (rowKey: string, change: StagedChange): void;
  };
  // The same on a named table tab, for work that may finish after the user
  // moved to another tab.
  stageUpdatesOn: (tabId: string, changes: StagedChanges) => void;
  removeUpdate: (rowKey: string) => void;
  clearUpdates: () => void;
  // Asks before the active tab's staged changes are dropped; true when
  // there are none or the user chose to discard them.
  confirmDiscard: () => Promise<boolean>;
  // Rejects (after its toast) when nothing was written.
  commitUpdates: () => Promise<void>;
  // The changes of the active tab's last successful commit, until its
  // re-read comes: the inspector keeps showing them instead of the item as
  // loaded before the commit.
  committed: StagedChanges;
  // The table tab's refresh, run after every change of its staged changes.
  registerRefreshCallback: (tabId: string, refresh: () => void) => () => void;
}

const EMPTY: StagedChanges = {};

const stagedText = (count: number) => `${count.toLocaleString("en-US")} staged ${count === 1 ? "change" : "changes"}`;

// How a question names a table tab, as the title bar does: two tabs of one
// table name (other regions, other profiles) are told apart.
export function tableTabName(tab: Tab | undefined): string {
  if (!tab) return "This table";
  return [tab.profile, arnRegion(tab.tableArn), tab.label].filter((part) => part !== "").join(" : ");
}
const StagedUpdatesContext = createContext<StagedUpdatesValue | null>(null);

// The active table tab's pending item changes, kept on its tab record, and
// their commit in one batch write per table.
export function StagedUpdatesProvider({ children }: { children: ReactNode }) {
  const ipc = useIpc();
  const { tabs, activeTabId, updateTabStagedUpdates, registerRequestTabCloseHandler } = useTabs();
  const active = tabs.find((tab) => tab.id === activeTabId && tab.type === "table") ?? null;
  const updates = (active?.stagedUpdates as StagedChanges | undefined) ?? EMPTY;
  const [committing, setCommitting] = useState(0);
  const [lastCommits, setLastCommits] = useState<Record<string, StagedChanges>>({});
  const committed = (active && lastCommits[active.id]) ?? EMPTY;

  // What was written since the last render wins over the tab records of
  // that render, so two changes in one event both stay.
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const written = useRef(new Map<string, StagedChanges>());
  written.current.clear();
  const activeRef = useRef(active?.id ?? null);
  activeRef.current = active?.id ?? null;
  const refreshers = useRef(new Map<string, () => void>());

  const currentOf = useCallback((tabId: string): StagedChanges => {
    const pending = written.current.get(tabId);
    if (pending) return pending;
    return (tabsRef.current.find((tab) => tab.id === tabId)?.stagedUpdates as StagedChanges | undefined) ?? EMPTY;
  }, []);
  const write = useCallback(
    (tabId: string, next: StagedChanges) => {
      written.current.set(tabId, next);
      updateTabStagedUpdates(tabId, next);
      refreshers.current.get(tabId)?.();
    },
    [updateTabStagedUpdates],
  );

  const stageUpdatesOn = useCallback(
    (tabId: string, changes: StagedChanges) => {
      if (!tabsRef.current.some((tab) => tab.id === tabId && tab.type === "table")) return;
      write(tabId, mergeStaged(currentOf(tabId), changes));
    },
    [currentOf, write],
  );
  const stageUpdates = useCallback(
    (changesOrKey: StagedChanges | string, change?: StagedChange) => {
      const tabId = activeRef.current;
      if (tabId === null) return;
      stageUpdatesOn(tabId, typeof changesOrKey === "string" ? (change ? { [changesOrKey]: change } : {}) : changesOrKey);
    },
    [stageUpdatesOn],
  ) as StagedUpdatesValue["stageUpdates"];

  const removeUpdate = useCallback(
    (rowKey: string) => {
      const tabId = activeRef.current;
      if (tabId === null) return;
      const { [rowKey]: _dropped, ...rest } = currentOf(tabId);
      write(tabId, rest);
    },
    [currentOf, write],
  );

  const clearUpdates = useCallback(() => {
    const tabId = activeRef.current;
    if (tabId !== null) write(tabId, {});
  }, [write]);

  // One question at a time: closing a tab and "Clear All" both wait for it.
  const [question, setQuestion] = useState<DiscardQuestion | null>(null);
  const confirmDiscardOn = useCallback(
    (tabId: string): Promise<boolean> => {
      const count = realChangeCount(currentOf(tabId));
      if (count === 0) return Promise.resolve(true);
      const label = tableTabName(tabsRef.current.find((tab) => tab.id === tabId));
      return new Promise<boolean>((resolve) =>
        setQuestion({
          label,
          count,
          answer: (discard) => {
            setQuestion(null);
            resolve(discard);
          },
        }),
      );
    },
    [currentOf],
  );
  const confirmDiscard = useCallback(() => (activeRef.current === null ? Promise.resolve(true) : confirmDiscardOn(activeRef.current)), [confirmDiscardOn]);

  // A table tab holding staged changes carries the strip's mark, from the
  // count its close question reads.
  const notes = useTabNotesWriter();
  useEffect(() => {
    for (const tab of tabs) {
      if (tab.type !== "table") continue;
      const count = realChangeCount((tab.stagedUpdates as StagedChanges | undefined) ?? EMPTY);
      notes.setWork(tab.id, "staged-changes", count > 0 ? stagedText(count) : null);
    }
  }, [tabs, notes]);

  // A table tab holding staged changes asks before it closes.
  const tableTabIds = tabs
    .filter((tab) => tab.type === "table")
    .map((tab) => tab.id)
    .join("\n");
  useEffect(() => {
    const ids = tableTabIds === "" ? [] : tableTabIds.split("\n");
    const unregister = ids.map((id) => registerRequestTabCloseHandler(id, () => confirmDiscardOn(id)));
    return () => unregister.forEach((off) => off());
  }, [tableTabIds, registerRequestTabCloseHandler, confirmDiscardOn]);

  const commitUpdates = useCallback(async () => {
    const tabId = activeRef.current;
    if (tabId === null) return;
    const staged = currentOf(tabId);
    // The commit plan comes with the table screens, which are loaded by now.
    const { planCommit } = await import("../editing/commit");
    const plan = planCommit(staged);
    if ("error" in plan) {
      toast({ title: "Error", description: plan.error, variant: "destructive" });
      throw new Error(plan.error);
    }
    // Only what was committed leaves the staged changes: a change staged
    // while the write ran stays.
    const dropCommitted = () => {
      const next = { ...currentOf(tabId) };
      for (const [rowKey, change] of Object.entries(staged)) if (next[rowKey] === change) delete next[rowKey];
      write(tabId, next);
    };
    if (plan.inputs.length === 0) {
      dropCommitted();
      return;
    }
    setCommitting((count) => count + 1);
    try {
      await ipc.invoke("batch_write_table_items", { inputs: plan.inputs });
      setLastCommits((all) => ({ ...all, [tabId]: staged }));
      dropCommitted();
    } catch (error) {
      toast({ title: "Error", description: commandErrorMessage(error, "Failed to commit updates"), variant: "destructive" });
      throw error;
    } finally {
      setCommitting((count) => count - 1);
    }
  }, [currentOf, write, ipc]);

  const registerRefreshCallback = useCallback((tabId: string, refresh: () => void) => {
    refreshers.current.set(tabId, refresh);
    return () => {
      if (refreshers.current.get(tabId) === refresh) refreshers.current.delete(tabId);
    };
  }, []);

  const value = useMemo<StagedUpdatesValue>(
    () => ({
      updates,
      hasChanges: Object.keys(updates).length > 0,
      isCommitting: committing > 0,
      stageUpdates,
      stageUpdatesOn,
      removeUpdate,
      clearUpdates,
      confirmDiscard,
      commitUpdates,
      committed,
      registerRefreshCallback,
    }),
    [updates, committing, stageUpdates, stageUpdatesOn, removeUpdate, clearUpdates, confirmDiscard, commitUpdates, committed, registerRefreshCallback],
  );
  return (
    <StagedUpdatesContext.Provider value={value}>
      {children}
      <DiscardStagedDialog question={question} />
    </StagedUpdatesContext.Provider>
  );
}

export function useStagedUpdates(): StagedUpdatesValue {
  const value = useContext(StagedUpdatesContext);
  if (!value) throw new Error("useStagedUpdates must be used within a StagedUpdatesProvider");
  return value;
}

// For the dock's inspector, which also shows displays of other screens.
export function useOptionalStagedUpdates(): StagedUpdatesValue | null {
  return useContext(StagedUpdatesContext);
}
