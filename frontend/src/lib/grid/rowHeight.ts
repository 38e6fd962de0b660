import { useSyncExternalStore } from "react";

// How tall the rows of the data grids are, kept as plain text under
// "ui-row-height". Until the user chooses, a grid keeps the height its screen
// was designed with, and a grid designed with none is compact.

export const ROW_HEIGHT_STORAGE_KEY = "ui-row-height";
export type RowDensity = "compact" | "comfortable";
export const COMPACT_ROW_HEIGHT = 26;
export const COMFORTABLE_ROW_HEIGHT = 40;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readRowDensity(store: Pick<Storage, "getItem"> | null = storage()): RowDensity | null {
  let raw: string | null = null;
  try {
    raw = store?.getItem(ROW_HEIGHT_STORAGE_KEY) ?? null;
  } catch {
    raw = null;
  }
  return raw === "compact" || raw === "comfortable" ? raw : null;
}

// The row height of a grid: the user's choice, else the grid's own height,
// else compact.
export function rowHeightFor(choice: RowDensity | null, designed?: number): number {
  if (choice === "compact") return COMPACT_ROW_HEIGHT;
  if (choice === "comfortable") return COMFORTABLE_ROW_HEIGHT;
  return designed ?? COMPACT_ROW_HEIGHT;
}

const listeners = new Set<() => void>();
let current: RowDensity | null | undefined;

function snapshot(): RowDensity | null {
  if (current === undefined) current = readRowDensity();
  return current;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function setRowDensity(next: RowDensity): void {
  try {
    storage()?.setItem(ROW_HEIGHT_STORAGE_KEY, next);
  } catch {
    // Kept for this run only when the storage refuses it.
  }
  current = next;
  for (const listener of [...listeners]) listener();
}

export function useRowDensity(): RowDensity | null {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}

// The row height a grid draws with now; it follows the user's choice live.
export function useRowHeight(designed?: number): number {
  return rowHeightFor(useRowDensity(), designed);
}
