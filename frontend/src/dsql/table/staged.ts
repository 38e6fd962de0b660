// Staged edits of a DSQL table tab: updates and deletes by row key, inserts
// newest first, and the mark of an apply whose outcome is uncertain. Every
// operation answers a new object; values stay typed (text or SQL NULL) all
// the way to the change set, so nothing here writes SQL.

export type CellValue = string | null;
export type RowRecord = Record<string, CellValue>;

export interface KeyValue {
  column: string;
  value: CellValue;
}

export interface StagedUpdate {
  rowKey: string;
  key: KeyValue[];
  original: RowRecord;
  set: Record<string, CellValue>;
}

export interface StagedDelete {
  rowKey: string;
  key: KeyValue[];
}

export interface StagedInsert {
  id: string;
  values: Record<string, CellValue>;
}

export interface StagedEdits {
  updates: Record<string, StagedUpdate>;
  deletes: Record<string, StagedDelete>;
  inserts: StagedInsert[];
  outcomeUnknownAt?: number;
}

export const NO_EDITS: StagedEdits = Object.freeze({ updates: {}, deletes: {}, inserts: [] }) as StagedEdits;

// The JSON text of the row's key values in key order; null without key
// columns or when the row lacks one of them.
export function rowKeyOf(row: RowRecord, keyColumns: readonly string[]): string | null {
  if (keyColumns.length === 0) return null;
  if (!keyColumns.every((c) => Object.prototype.hasOwnProperty.call(row, c))) return null;
  return JSON.stringify(keyColumns.map((c) => row[c]));
}

export function keyOf(row: RowRecord, keyColumns: readonly string[]): KeyValue[] {
  return keyColumns.map((column) => ({ column, value: row[column] ?? null }));
}

export const changeCount = (edits: StagedEdits) =>
  edits.inserts.length + Object.keys(edits.updates).length + Object.keys(edits.deletes).length;

// Emptying the staged set after an uncertain outcome resets everything, the mark included.
function settled(edits: StagedEdits): StagedEdits {
  if (edits.outcomeUnknownAt !== undefined && changeCount(edits) === 0) return NO_EDITS;
  return edits;
}

function omit<V>(record: Record<string, V>, keys: Iterable<string>): Record<string, V> {
  let copy: Record<string, V> | null = null;
  for (const key of keys) {
    if (!(key in record)) continue;
    copy ??= { ...record };
    delete copy[key];
  }
  return copy ?? record;
}

// Sets a loaded row's cell: a value equal to the loaded one drops that
// column, an empty set drops the update, and a deleted row takes none.
export function setCell(edits: StagedEdits, row: RowRecord, keyColumns: readonly string[], column: string, value: CellValue): StagedEdits {
  const rowKey = rowKeyOf(row, keyColumns);
  if (rowKey === null || rowKey in edits.deletes) return edits;
  const current = edits.updates[rowKey] ?? { rowKey, key: keyOf(row, keyColumns), original: row, set: {} };
  const set = { ...current.set };
  if (current.original[column] === value) delete set[column];
  else set[column] = value;
  if (Object.keys(set).length === 0) return settled({ ...edits, updates: omit(edits.updates, [rowKey]) });
  return { ...edits, updates: { ...edits.updates, [rowKey]: { ...current, set } } };
}

// Deleting drops the row's update and records the delete.
export function deleteRows(edits: StagedEdits, rows: readonly RowRecord[], keyColumns: readonly string[]): StagedEdits {
  const deletes = { ...edits.deletes };
  const dropped: string[] = [];
  for (const row of rows) {
    const rowKey = rowKeyOf(row, keyColumns);
    if (rowKey === null) continue;
    dropped.push(rowKey);
    deletes[rowKey] = { rowKey, key: keyOf(row, keyColumns) };
  }
  return { ...edits, updates: omit(edits.updates, dropped), deletes };
}

// Restoring drops both the update and the delete.
export function restoreRows(edits: StagedEdits, rowKeys: readonly string[]): StagedEdits {
  return settled({ ...edits, updates: omit(edits.updates, rowKeys), deletes: omit(edits.deletes, rowKeys) });
}

export function discardRowChanges(edits: StagedEdits, rowKeys: readonly string[]): StagedEdits {
  return settled({ ...edits, updates: omit(edits.updates, rowKeys) });
}

let insertCounter = 0;
export function newInsertId(now: number = Date.now()): string {
  insertCounter += 1;
  return `new-${now.toString(36)}-${insertCounter}`;
}

export function addInsert(edits: StagedEdits, id: string = newInsertId()): StagedEdits {
  return { ...edits, inserts: [{ id, values: {} }, ...edits.inserts] };
}

// Sets an insert cell; undefined removes the value (the column's default or NULL applies).
export function setInsertCell(edits: StagedEdits, id: string, column: string, value: CellValue | undefined): StagedEdits {
  return {
    ...edits,
    inserts: edits.inserts.map((insert) => {
      if (insert.id !== id) return insert;
      const values = { ...insert.values };
      if (value === undefined) delete values[column];
      else values[column] = value;
      return { ...insert, values };
    }),
  };
}

export function removeInserts(edits: StagedEdits, ids: readonly string[]): StagedEdits {
  const gone = new Set(ids);
  return settled({ ...edits, inserts: edits.inserts.filter((i) => !gone.has(i.id)) });
}

export const markOutcomeUnknown = (edits: StagedEdits, now: number): StagedEdits => ({ ...edits, outcomeUnknownAt: now });

// A row as shown: the loaded values with its staged set merged.
export function mergedRow(row: RowRecord, update: StagedUpdate | undefined): RowRecord {
  return update ? { ...row, ...update.set } : row;
}

// ---- what goes to the back end ----

export interface ChangeSet {
  tabId: string;
  connectionId: string;
  schema: string;
  table: string;
  // `loaded`: the changed columns as the row was loaded, so the back end
  // leaves a row that was changed meanwhile alone.
  updates: Array<{ key: KeyValue[]; set: KeyValue[]; loaded: KeyValue[] }>;
  inserts: Array<{ values: KeyValue[] }>;
  deletes: KeyValue[][];
}

// Cells in the table's column order; names outside it last, in their own order.
function ordered(values: Record<string, CellValue>, columnOrder: readonly string[]): KeyValue[] {
  const rank = new Map(columnOrder.map((c, i) => [c, i]));
  return Object.keys(values)
    .map((column, i) => ({ column, i }))
    .sort((a, b) => (rank.get(a.column) ?? columnOrder.length + a.i) - (rank.get(b.column) ?? columnOrder.length + b.i))
    .map(({ column }) => ({ column, value: values[column] ?? null }));
}

export function changeSet(
  edits: StagedEdits,
  target: { tabId: string; connectionId: string; schema: string; table: string },
  columnOrder: readonly string[],
): ChangeSet {
  return {
    ...target,
    updates: Object.values(edits.updates).map((u) => {
      const set = ordered(u.set, columnOrder);
      return { key: u.key, set, loaded: set.map(({ column }) => ({ column, value: u.original[column] ?? null })) };
    }),
    inserts: edits.inserts.map((i) => ({ values: ordered(i.values, columnOrder) })),
    deletes: Object.values(edits.deletes).map((d) => d.key),
  };
}

// ---- display ----

export interface EditableColumn {
  name: string;
  nullable?: boolean;
  default?: string | null;
  identity?: string | null;
  generated?: string | null;
}

// What an insert cell that was never set shows.
export function unsetInsertCell(column: EditableColumn | undefined): "default" | "NULL" | "required" {
  if (column && (column.default || column.identity || column.generated)) return "default";
  if (!column || column.nullable) return "NULL";
  return "required";
}

export const hasDefault = (column: EditableColumn | undefined) => Boolean(column && (column.default || column.identity || column.generated));

export interface DiscardedSummary {
  inserts: number;
  updates: number;
  deletes: number;
  total: number;
}

export function discardedSummary(edits: StagedEdits): DiscardedSummary | null {
  const summary = {
    inserts: edits.inserts.length,
    updates: Object.keys(edits.updates).length,
    deletes: Object.keys(edits.deletes).length,
  };
  const total = summary.inserts + summary.updates + summary.deletes;
  return total === 0 ? null : { ...summary, total };
}

export function plural(n: number, word: string): string {
  return `${n.toLocaleString("en-US")} ${word}${n === 1 ? "" : "s"}`;
}

export function countChips(summary: Omit<DiscardedSummary, "total">): string[] {
  const chips: string[] = [];
  if (summary.inserts) chips.push(plural(summary.inserts, "insert"));
  if (summary.updates) chips.push(plural(summary.updates, "update"));
  if (summary.deletes) chips.push(plural(summary.deletes, "delete"));
  return chips;
}

function joinList(items: string[]): string {
  if (items.length <= 1) return items.join("");
  return `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

export function discardedText(summary: DiscardedSummary): string {
  const verb = summary.total > 1 ? "weren't applied" : "wasn't applied";
  return `This tab's connection now uses a different profile, cluster or role, so the ${joinList(countChips(summary))} staged against the old one ${verb}.`;
}
