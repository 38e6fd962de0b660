// The staged edits of every DSQL table tab, in memory only (lost on
// restart), with the discarded summary after an identity change and the time
// the tab's first page was last fetched.
import { useCallback, useSyncExternalStore } from "react";

import { discardedSummary, NO_EDITS, type DiscardedSummary, type StagedEdits } from "./staged";

export interface TableTabEdits {
  edits: StagedEdits;
  discarded: DiscardedSummary | null;
  firstPageFetchedAt?: number;
}

const EMPTY: TableTabEdits = Object.freeze({ edits: NO_EDITS, discarded: null }) as TableTabEdits;

export class StagedEditsStore {
  private readonly tabs = new Map<string, TableTabEdits>();
  private readonly listeners = new Set<() => void>();

  get(tabId: string): TableTabEdits {
    return this.tabs.get(tabId) ?? EMPTY;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  update(tabId: string, change: (edits: StagedEdits) => StagedEdits): void {
    const current = this.get(tabId);
    const edits = change(current.edits);
    if (edits !== current.edits) this.set(tabId, { ...current, edits });
  }

  firstPageFetched(tabId: string, at: number): void {
    this.set(tabId, { ...this.get(tabId), firstPageFetchedAt: at });
  }

  // The connection now names another profile, cluster or role: the staged
  // edits move aside unapplied.
  moveAside(tabId: string): void {
    const current = this.get(tabId);
    const summary = discardedSummary(current.edits);
    if (!summary) return;
    this.set(tabId, { ...current, edits: NO_EDITS, discarded: summary });
  }

  dismissDiscarded(tabId: string): void {
    this.set(tabId, { ...this.get(tabId), discarded: null });
  }

  clear(tabId: string): void {
    if (this.tabs.delete(tabId)) this.notify();
  }

  private set(tabId: string, value: TableTabEdits): void {
    this.tabs.set(tabId, value);
    this.notify();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

export const stagedEditsStore = new StagedEditsStore();

export function useTableEdits(tabId: string): TableTabEdits {
  const subscribe = useCallback((l: () => void) => stagedEditsStore.subscribe(l), []);
  const read = useCallback(() => stagedEditsStore.get(tabId), [tabId]);
  return useSyncExternalStore(subscribe, read, read);
}
