import type { RowIdentity } from "./rowIdentity";
import type { RowOrder } from "./sort";

// The parts of the grid component's selection the decisions read; display
// positions throughout.
export interface GridSelectionShape {
  current?: { cell: readonly [number, number]; range: { y: number; height: number } } | undefined;
  rows: { toArray(): number[] };
}

export interface RowSelection {
  selectedIds: string[];
  focusedId: string | null;
}

function idsOf(displays: Iterable<number>, order: RowOrder, identity: RowIdentity): string[] {
  const ids: string[] = [];
  for (const display of displays) {
    const id = identity.idOf(order.toData(display));
    if (id !== undefined && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

// The rows a change of the component's selection chooses: those ticked with
// the row markers, else those the range covers, else the current cell's row.
export function selectionFromGrid(selection: GridSelectionShape, order: RowOrder, identity: RowIdentity): RowSelection {
  const current = selection.current;
  const focusedId = current ? (identity.idOf(order.toData(current.cell[1])) ?? null) : null;
  const marked = selection.rows.toArray();
  if (marked.length > 0) return { selectedIds: idsOf(marked, order, identity), focusedId };
  if (!current) return { selectedIds: [], focusedId: null };
  const { y, height } = current.range;
  if (height >= 1) {
    const rows = Array.from({ length: height }, (_, i) => y + i);
    return { selectedIds: idsOf(rows, order, identity), focusedId };
  }
  return { selectedIds: focusedId === null ? [] : [focusedId], focusedId };
}

export function toggleId(ids: readonly string[], id: string): string[] {
  return ids.includes(id) ? ids.filter((other) => other !== id) : [...ids, id];
}

// The ids that still name a row; the same array when all do.
export function pruneIds(ids: readonly string[], identity: RowIdentity): readonly string[] {
  const kept = ids.filter((id) => identity.indexOf(id) !== undefined);
  return kept.length === ids.length ? ids : kept;
}

// Display positions of the selected ids, ascending, for the row markers.
export function displayRowsOf(ids: readonly string[], order: RowOrder, identity: RowIdentity): number[] {
  const rows: number[] = [];
  for (const id of ids) {
    const index = identity.indexOf(id);
    if (index !== undefined) rows.push(order.toDisplay(index));
  }
  return rows.sort((a, b) => a - b);
}

// A right click on a row: the selection it leaves and the rows the menu acts
// on, captured now so that later changes of the data cannot redirect them.
export function menuTarget(clickedId: string, selectedIds: readonly string[]): { selection: string[]; rowIds: string[] } {
  if (selectedIds.includes(clickedId)) return { selection: [...selectedIds], rowIds: [...selectedIds] };
  return { selection: [clickedId], rowIds: [clickedId] };
}

// Select-all belongs to the grid only while focus is inside it and not in a
// text field (the grid's own search field included).
export function gridOwnsSelectAll(active: Element | null, root: Element | null): boolean {
  if (!active || !root || !root.contains(active)) return false;
  if (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement) return false;
  return !(active instanceof HTMLElement && active.isContentEditable);
}
