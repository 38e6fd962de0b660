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
  // The row as it was loaded: the delete removes only a row that still holds it.
  original: RowRecord;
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
    deletes[rowKey] = { rowKey, key: keyOf(row, keyColumns), original: row };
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

// ---- changes the server's rows have overtaken ----

export interface ColumnConflict {
  column: string;
  // What the change was staged over, and what the row holds now.
  stagedOver: CellValue;
  now: CellValue;
  // An update's staged value; absent for a delete.
  staged?: CellValue;
}

export interface Conflict {
  rowKey: string;
  kind: "update" | "delete";
  key: KeyValue[];
  columns: ColumnConflict[];
  // The row as loaded now.
  current: RowRecord;
}

function differing(over: RowRecord, current: RowRecord, columns: Iterable<string>): Array<{ column: string; stagedOver: CellValue; now: CellValue }> {
  const out: Array<{ column: string; stagedOver: CellValue; now: CellValue }> = [];
  for (const column of columns) {
    if (!Object.prototype.hasOwnProperty.call(current, column)) continue;
    const before = over[column] ?? null;
    const now = current[column] ?? null;
    if (before !== now) out.push({ column, stagedOver: before, now });
  }
  return out;
}

// The staged change of a row whose loaded values (`current`, as read now)
// no longer hold what the change was staged over: for an update its changed
// columns, for a delete any column. Null when nothing is staged or nothing
// moved. Such a change would only be refused again, so it waits for the
// user to keep it over the new values or discard it.
export function conflictOf(edits: StagedEdits, rowKey: string, current: RowRecord): Conflict | null {
  const update = edits.updates[rowKey];
  if (update) {
    const columns = differing(update.original, current, Object.keys(update.set));
    if (columns.length === 0) return null;
    return { rowKey, kind: "update", key: update.key, columns: columns.map((c) => ({ ...c, staged: update.set[c.column] ?? null })), current };
  }
  const removed = edits.deletes[rowKey];
  if (removed) {
    const columns = differing(removed.original, current, new Set([...Object.keys(removed.original), ...Object.keys(current)]));
    return columns.length === 0 ? null : { rowKey, kind: "delete", key: removed.key, columns, current };
  }
  return null;
}

// The conflicts among the loaded rows, by row key, in row order.
export function conflictsIn(edits: StagedEdits, rows: readonly RowRecord[], keyOfRow: (row: RowRecord) => string | null): Map<string, Conflict> {
  const out = new Map<string, Conflict>();
  if (Object.keys(edits.updates).length === 0 && Object.keys(edits.deletes).length === 0) return out;
  for (const row of rows) {
    const rowKey = keyOfRow(row);
    if (rowKey === null || out.has(rowKey)) continue;
    const conflict = conflictOf(edits, rowKey, row);
    if (conflict) out.set(rowKey, conflict);
  }
  return out;
}

// Keeps the staged changes of the rows given, by row key, as loaded now: they
// are staged again over the new values (an update drops the columns that
// already hold its value), so the next apply checks the row against them.
export function restageOver(edits: StagedEdits, current: ReadonlyMap<string, RowRecord>): StagedEdits {
  let updates = edits.updates;
  let deletes = edits.deletes;
  for (const [rowKey, row] of current) {
    const update = updates[rowKey];
    if (update) {
      const set = Object.fromEntries(Object.entries(update.set).filter(([column, value]) => (row[column] ?? null) !== value));
      updates = Object.keys(set).length === 0 ? omit(updates, [rowKey]) : { ...updates, [rowKey]: { ...update, original: row, set } };
    }
    const removed = deletes[rowKey];
    if (removed) deletes = { ...deletes, [rowKey]: { ...removed, original: row } };
  }
  return settled({ ...edits, updates, deletes });
}

// ---- what goes to the back end ----

export interface ChangeSet {
  tabId: string;
  connectionId: string;
  schema: string;
  table: string;
  // `loaded`: the changed columns (an update) or the row's other columns (a
  // delete) as the row was loaded, so the back end leaves a row that was
  // changed meanwhile alone.
  updates: Array<{ key: KeyValue[]; set: KeyValue[]; loaded: KeyValue[] }>;
  inserts: Array<{ values: KeyValue[] }>;
  deletes: Array<{ key: KeyValue[]; loaded: KeyValue[] }>;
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
    deletes: Object.values(edits.deletes).map((d) => {
      const keyColumns = new Set(d.key.map((k) => k.column));
      const rest = Object.fromEntries(Object.entries(d.original).filter(([column]) => !keyColumns.has(column)));
      return { key: d.key, loaded: ordered(rest, columnOrder) };
    }),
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

// A value in a sentence: SQL NULL as NULL, a text between quotes (so the
// text "NULL" reads as a text).
export function valueWords(value: CellValue): string {
  if (value === null) return "NULL";
  const line = value.split("\n", 1)[0] ?? "";
  const shown = line.length > 60 ? line.slice(0, 60) : line;
  return `"${shown}${shown.length < value.length ? "…" : ""}"`;
}

const keyWords = (key: KeyValue[]) => key.map((k) => `${k.column} ${valueWords(k.value)}`).join(", ");

export function conflictTitle(n: number): string {
  return n === 1
    ? "1 staged change conflicts with a newer value on the server"
    : `${n.toLocaleString("en-US")} staged changes conflict with newer values on the server`;
}

// One line per conflict: the row, and for each column what the change was
// staged over and what the row holds now.
export function conflictLine(conflict: Conflict): string {
  const moved = conflict.columns.map((c) => `${c.column} was ${valueWords(c.stagedOver)}, now ${valueWords(c.now)}`).join("; ");
  if (conflict.kind === "delete") return `The delete of the row with ${keyWords(conflict.key)} was staged over other values: ${moved}.`;
  const staged = conflict.columns.map((c) => `${c.column} ${valueWords(c.staged ?? null)}`).join(", ");
  return `Your change to the row with ${keyWords(conflict.key)} (${staged}) was staged over other values: ${moved}.`;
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
