// What the areas tell the tab strip of their open tabs: the work a tab holds
// that closing it would lose (staged changes, an open transaction), which
// the strip marks, and where a tab points when its record does not say it
// all (a DSQL tab's cluster is its connection's). Each area reports from the
// same state its close question reads, so a tab is marked exactly when
// closing it asks.

import { createContext, useContext, useMemo, useSyncExternalStore } from "react";

import { recordPlace, tabNames, type TabName, type TabPlace } from "./names";
import type { Tab } from "./types";

export interface TabNotesSnapshot {
  // By tab id: one short text per kind of work held, e.g. "1 staged change".
  work: ReadonlyMap<string, readonly string[]>;
  places: ReadonlyMap<string, TabPlace>;
}

const EMPTY: TabNotesSnapshot = { work: new Map(), places: new Map() };

export class TabNotes {
  private readonly work = new Map<string, Map<string, string>>();
  private readonly places = new Map<string, TabPlace>();
  private readonly listeners = new Set<() => void>();
  private snapshot: TabNotesSnapshot = EMPTY;

  // The work of one kind (`source`) tab `tabId` holds, or null for none.
  setWork(tabId: string, source: string, text: string | null): void {
    const held = this.work.get(tabId);
    if ((held?.get(source) ?? null) === text) return;
    const next = new Map(held);
    if (text === null) next.delete(source);
    else next.set(source, text);
    if (next.size === 0) this.work.delete(tabId);
    else this.work.set(tabId, next);
    this.changed();
  }

  setPlace(tabId: string, place: TabPlace | null): void {
    const held = this.places.get(tabId);
    if (held === place || (held && place && held.where === place.where && held.parts.join("\u0000") === place.parts.join("\u0000"))) return;
    if (place === null) this.places.delete(tabId);
    else this.places.set(tabId, place);
    this.changed();
  }

  // A closed tab holds nothing.
  forget(tabId: string): void {
    const had = this.work.delete(tabId);
    if (this.places.delete(tabId) || had) this.changed();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  read = (): TabNotesSnapshot => this.snapshot;

  private changed(): void {
    this.snapshot = {
      work: new Map([...this.work].map(([id, sources]) => [id, [...sources.values()]])),
      places: new Map(this.places),
    };
    for (const listener of [...this.listeners]) listener();
  }
}

export const TabNotesContext = createContext<TabNotes | null>(null);

// The notes' writer, for the areas; its identity never changes.
export function useTabNotesWriter(): TabNotes {
  const notes = useContext(TabNotesContext);
  if (!notes) throw new Error("useTabNotesWriter must be used within a TabProvider");
  return notes;
}

export function useTabNotes(): TabNotesSnapshot {
  const notes = useTabNotesWriter();
  return useSyncExternalStore(notes.subscribe, notes.read, notes.read);
}

// The names of `tabs` as the strip shows them, told apart where they share
// a label: for a question that names a tab ("Close orders · us-west-2?").
export function useTabNames(tabs: readonly Tab[]): Map<string, TabName> {
  const { places } = useTabNotes();
  return useMemo(() => tabNames(tabs, (tab) => places.get(tab.id) ?? recordPlace(tab)), [tabs, places]);
}
