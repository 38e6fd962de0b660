import { GridCellKind, type EditableGridCell, type GridCell } from "@glideapps/glide-data-grid";
import { useInfiniteQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { queryKeys } from "../../lib/state/queryKeys";
import { useTabs } from "../../lib/tabs/TabProvider";
import type { DsqlTab } from "../../lib/tabs/types";
import { toast } from "../../lib/toast/toastStore";
import { DataGrid, type DataGridColumn, type RowMenuArgs } from "../../lib/grid";
import { commandErrorMessage } from "../../lib/ipc/errors";
import { useIpc } from "../../lib/ipc/IpcProvider";
import {
  buildDsqlSql,
  dsqlTablePredicate,
  dsqlValueType,
  EMPTY_FILTER,
  FlatConditionEditor,
  flatAndConditions,
  parseDsqlSql,
  type FilterNode,
  type FilterParams,
} from "../../lib/sqlfilter";
import { useTableDescription } from "../catalog/queries";
import type { DsqlEditability } from "../catalog/catalog";
import { dsqlCommands } from "../commands";
import { DsqlConsole } from "../console/DsqlConsole";
import { columnClass, inspectorRecord } from "../console/cells";
import { SessionBar } from "../session/SessionBar";
import { useDsqlTabStore } from "../store/useDsqlTab";
import type { DsqlResultColumn } from "../../lib/ipc/types/dsql";
import { ConflictList } from "./ConflictList";
import { ReviewDialog } from "./ReviewDialog";
import {
  addInsert,
  changeCount,
  changeSet,
  conflictsIn,
  countChips,
  deleteRows,
  discardedText,
  discardRowChanges,
  mergedRow,
  NO_EDITS,
  removeInserts,
  restageOver,
  restoreRows,
  rowKeyOf,
  setCell,
  hasDefault,
  setInsertCell,
  unsetInsertCell,
  type CellValue,
  type RowRecord,
} from "./staged";
import { stagedEditsStore, useTableEdits } from "./stagedStore";
import { editedValue, isTableCell, tableCell, tableCellRenderers } from "./tableCells";

export const PAGE_SIZE = 200;

// Columns are 200 px wide; a timestamp's full text (microseconds and a zone
// offset) needs more, so it is not cut at the cell's right edge.
export function columnWidth(typeName: string): number {
  return /^timestamp/i.test(typeName.trim()) ? 260 : 200;
}

interface TablePage {
  columns: DsqlResultColumn[];
  rows: CellValue[][];
  nextCursor: { values: CellValue[]; offset?: number } | null;
  displaySql?: string;
  estimatedRows?: number | null;
  editability?: DsqlEditability | null;
}

function downloadName(base: string, ext: string): string {
  return `${base}_${new Date().toISOString().replace(/[:.]/g, "-")}.${ext}`;
}

function csvField(value: CellValue): string {
  if (value === null) return "";
  return /[",\n\r]/.test(value) ? `"${value.replace(/"/g, '""')}"` : value;
}

function saveText(name: string, text: string, type: string) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  URL.revokeObjectURL(url);
}

type GridRow = { kind: "insert"; id: string; values: Record<string, CellValue> } | { kind: "row"; record: RowRecord; rowKey: string | null; index: number };

export function DsqlTableView({ tab, connectionLabel }: { tab: DsqlTab; connectionLabel: string | null }) {
  const schema = tab.target.schema ?? "public";
  const table = tab.target.table ?? "";
  const { updateDsqlTabState } = useTabs();
  const filterParams = (tab.filterParams as FilterParams | null) ?? EMPTY_FILTER;
  const appliedFilter = (tab.appliedFilter as FilterNode | null | undefined) ?? null;
  const description = useTableDescription(tab.connectionId, schema, table);
  const described = description.status === "loaded" ? description.description : null;

  const [modeMessage, setModeMessage] = useState<string | null>(null);
  // `known`: the column names the filter is checked against, as its rows are.
  const toSql = (known: string[] | undefined) => {
    const query = tab.queryText ?? "";
    const built = buildDsqlSql(filterParams, { schema, table });
    // A filter that cannot be written stays: its SQL without the condition would read every row.
    // Its reasons are said once: beside their conditions when the filter
    // editor shows them (a flat list), else on a line of their own.
    const errors = [...new Set([...built.errors, ...dsqlTablePredicate(filterParams.where, known).errors])];
    if (errors.length > 0) {
      setModeMessage(flatAndConditions(filterParams.where) === undefined ? errors.join("\n") : null);
      return;
    }
    setModeMessage(null);
    if (query.trim() !== "" && query !== tab.lastGeneratedSql) {
      updateDsqlTabState(tab.id, { inputMode: "sql" });
      return;
    }
    updateDsqlTabState(tab.id, { inputMode: "sql", queryText: built.sql, lastGeneratedSql: built.sql, syncedSql: built.sql });
  };
  const toFilter = () => {
    const sql = tab.queryText ?? "";
    if (sql === tab.syncedSql) {
      updateDsqlTabState(tab.id, { inputMode: "filter" });
      return;
    }
    const columns = (described?.columns ?? []).map((c) => ({ name: c.name, valueType: dsqlValueType(c.typeName, c.baseType), typeName: c.typeName }));
    const parsed = parseDsqlSql(sql, { schema, table, columns });
    if (!parsed.ok || flatAndConditions(parsed.filter.where) === undefined) {
      updateDsqlTabState(tab.id, { inputMode: "filter" });
      return;
    }
    updateDsqlTabState(tab.id, { inputMode: "filter", filterParams: parsed.filter, appliedFilter: parsed.filter.where, syncedSql: sql });
  };
  useEffect(() => setModeMessage(null), [tab.filterParams]);
  const modeSwitch = (known?: string[]) => (
    <div role="radiogroup" aria-label="Input mode" className="flex rounded border text-xs">
      <button type="button" role="radio" aria-checked={tab.inputMode !== "sql"} className="px-2" onClick={() => tab.inputMode === "sql" && toFilter()}>
        Filter
      </button>
      <button type="button" role="radio" aria-checked={tab.inputMode === "sql"} className="px-2" onClick={() => tab.inputMode !== "sql" && toSql(known)}>
        SQL
      </button>
    </div>
  );

  if (tab.inputMode === "sql")
    return (
      <div className="flex h-full min-h-0 flex-col">
        <div className="flex justify-end border-b p-1">{modeSwitch()}</div>
        <div className="min-h-0 flex-1">
          <DsqlConsole key={tab.id} tab={tab} connectionId={tab.connectionId} />
        </div>
      </div>
    );
  return (
    <TableRows
      tab={tab}
      schema={schema}
      table={table}
      filterParams={filterParams}
      appliedFilter={appliedFilter}
      described={described}
      connectionLabel={connectionLabel}
      modeSwitch={modeSwitch}
      modeMessage={modeMessage}
    />
  );
}

function TableRows({
  tab,
  schema,
  table,
  filterParams,
  appliedFilter,
  described,
  connectionLabel,
  modeSwitch,
  modeMessage,
}: {
  tab: DsqlTab;
  schema: string;
  table: string;
  filterParams: FilterParams;
  appliedFilter: FilterNode | null;
  described: import("../catalog/catalog").DsqlTableDescription | null;
  connectionLabel: string | null;
  modeSwitch: (known?: string[]) => React.ReactNode;
  modeMessage: string | null;
}) {
  const ipc = useIpc();
  const commands = useMemo(() => dsqlCommands(ipc), [ipc]);
  const client = useQueryClient();
  const store = useDsqlTabStore();
  const { updateDsqlTabState } = useTabs();
  const { edits, discarded } = useTableEdits(tab.id);
  const [viewMode, setViewMode] = useState<"table" | "json">("table");
  const [reviewing, setReviewing] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);

  useEffect(() => {
    void store.attach(tab.id, tab.connectionId);
  }, [store, tab.id, tab.connectionId]);

  const applied = useMemo(() => dsqlTablePredicate(appliedFilter), [appliedFilter]);
  const sort = filterParams.sort ? [{ column: filterParams.sort.column, descending: filterParams.sort.direction === "desc" }] : [];
  const request = JSON.stringify([schema, table, applied.predicate, applied.params, sort, PAGE_SIZE]);
  const key = queryKeys.dsqlTablePages(tab.connectionId, tab.id, request);
  const pages = useInfiniteQuery({
    queryKey: key,
    initialPageParam: null as TablePage["nextCursor"],
    retry: false,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
    staleTime: Infinity,
    // Shown again while it holds one page or none, the view reads it afresh;
    // one scrolled further keeps what it has.
    refetchOnMount: (query) => ((query.state.data as { pages?: unknown[] } | undefined)?.pages?.length ?? 0) <= 1 ? "always" : false,
    getNextPageParam: (last: TablePage) => last.nextCursor ?? undefined,
    queryFn: async ({ pageParam }) => {
      const page = (await commands.fetchTablePage({
        tabId: tab.id,
        connectionId: tab.connectionId,
        schema,
        table,
        predicate: applied.predicate,
        params: applied.params,
        sort,
        pageSize: PAGE_SIZE,
        cursor: pageParam,
      })) as TablePage;
      if (pageParam === null) stagedEditsStore.firstPageFetched(tab.id, Date.now());
      return page;
    },
  });

  // Reloading keeps only the first page and fetches it again. A hint that
  // the rows may have changed (the session left a transaction) is not taken
  // while an apply runs or a reload is on its way: the apply reloads once
  // it answers, and a read already under way sees the same rows.
  const reloading = useRef<Promise<unknown> | null>(null);
  const applying = useRef(false);
  const reload = useCallback(() => {
    const prefix = queryKeys.dsqlTablePages(tab.connectionId, tab.id);
    const done = client.cancelQueries({ queryKey: prefix }).then(() => {
      client.setQueriesData<{ pages: TablePage[]; pageParams: unknown[] }>({ queryKey: prefix }, (data) =>
        data ? { pages: data.pages.slice(0, 1), pageParams: data.pageParams.slice(0, 1) } : data,
      );
      return client.invalidateQueries({ queryKey: prefix });
    });
    reloading.current = done;
    void done.finally(() => {
      if (reloading.current === done) reloading.current = null;
    });
  }, [client, tab.connectionId, tab.id]);

  useEffect(() => {
    const offSchema = store.onSchemaChanged((connectionId) => connectionId === tab.connectionId && reload());
    const offRows = store.onTabRowsMayHaveChanged((tabId) => {
      if (tabId !== tab.id || applying.current || reloading.current !== null) return;
      reload();
    });
    return () => {
      offSchema();
      offRows();
    };
  }, [store, tab.connectionId, tab.id, reload]);

  const loaded = pages.data?.pages ?? [];
  const first = loaded[0];
  const columns = first?.columns ?? [];
  const columnNames = useMemo(() => columns.map((c) => c.name), [columns]);
  const editability = first?.editability ?? described?.editability ?? null;
  const editable = editability?.editable === true;
  const keyColumns = editability?.keyColumns ?? [];
  const estimated = [...loaded].reverse().find((p) => p.estimatedRows !== null && p.estimatedRows !== undefined)?.estimatedRows;
  const columnInfo = useMemo(() => new Map((described?.columns ?? []).map((c) => [c.name, c])), [described]);

  const { records, version } = useLoadedRecords(loaded);
  const keyOf = useRowKeys(keyColumns);
  const rowCount = edits.inserts.length + records.length;
  // One row of the grid, made on demand: the staged inserts first, then the
  // loaded rows (a long table is never copied whole for each new page).
  const rowAt = useCallback(
    (index: number): GridRow | undefined => {
      const insert = edits.inserts[index];
      if (insert) return { kind: "insert", id: insert.id, values: insert.values };
      const at = index - edits.inserts.length;
      const record = records[at];
      return record ? { kind: "row", record, rowKey: keyOf(record), index: at } : undefined;
    },
    // `version` changes whenever `records` grows in place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [edits.inserts, records, version, keyOf],
  );
  // Staged changes whose rows moved on the server since they were staged:
  // their cells show the server's values, marked, until the user keeps or
  // discards each.
  const conflicts = useMemo(
    () => conflictsIn(edits, records, keyOf),
    // `version` changes whenever `records` grows in place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [edits, records, version, keyOf],
  );
  const conflictList = useMemo(() => [...conflicts.values()], [conflicts]);
  const keepConflicts = useCallback(
    (rowKeys: string[]) =>
      stagedEditsStore.update(tab.id, (e) => restageOver(e, new Map(rowKeys.flatMap((k) => (conflicts.has(k) ? [[k, conflicts.get(k)!.current] as const] : []))))),
    [conflicts, tab.id],
  );
  const discardConflicts = useCallback((rowKeys: string[]) => stagedEditsStore.update(tab.id, (e) => restoreRows(e, rowKeys)), [tab.id]);
  const rowId = (row: GridRow) => (row.kind === "insert" ? `new:${row.id}` : row.rowKey !== null ? `row:${row.rowKey}` : `index:${row.index}`);

  const classes = useMemo(() => new Map(columns.map((c) => [c.name, columnClass(c)])), [columns]);
  const getCellContent = useCallback(
    (col: number, rowIndex: number): GridCell => {
      const row = rowAt(rowIndex);
      const name = columnNames[col];
      if (!row || name === undefined) return { kind: GridCellKind.Loading, allowOverlay: false };
      const info = columnInfo.get(name);
      const common = { cellClass: classes.get(name) ?? "text", nullable: info ? info.nullable !== false : true, hasDefault: hasDefault(info) };
      if (row.kind === "insert") {
        const has = Object.prototype.hasOwnProperty.call(row.values, name);
        const value = has ? (row.values[name] ?? null) : undefined;
        return tableCell(
          { ...common, value, placeholder: value === undefined ? unsetInsertCell(info) : null, changed: has, deleted: false, insert: true },
          true,
        );
      }
      const update = row.rowKey !== null ? edits.updates[row.rowKey] : undefined;
      const deleted = row.rowKey !== null && row.rowKey in edits.deletes;
      const conflict = row.rowKey !== null && (conflicts.get(row.rowKey)?.columns.some((c) => c.column === name) ?? false);
      const changed = update !== undefined && name in update.set && !conflict;
      const value = changed ? (update!.set[name] ?? null) : (row.record[name] ?? null);
      return tableCell(
        { ...common, value, placeholder: null, changed, deleted, insert: false, conflict },
        editable && !deleted && !conflict && row.rowKey !== null,
      );
    },
    [rowAt, columnNames, columnInfo, classes, edits.updates, edits.deletes, editable, conflicts],
  );

  const onCellEdited = useCallback(
    (col: number, rowIndex: number, cell: EditableGridCell) => {
      const row = rowAt(rowIndex);
      const name = columnNames[col];
      if (!row || name === undefined || !isTableCell(cell)) return;
      const edited = editedValue(cell.data);
      if (!edited) return;
      if (row.kind === "insert") {
        stagedEditsStore.update(tab.id, (e) => setInsertCell(e, row.id, name, edited.value));
        return;
      }
      if (!editable || row.rowKey === null || edited.value === undefined) return;
      const value = edited.value;
      stagedEditsStore.update(tab.id, (e) => setCell(e, row.record, keyColumns, name, value));
    },
    [rowAt, columnNames, editable, keyColumns, tab.id],
  );

  const gridColumns = useMemo<DataGridColumn[]>(
    () => columns.map((c) => ({ id: c.name, title: keyColumns.includes(c.name) ? `🔑 ${c.name}` : c.name, width: columnWidth(c.typeName) })),
    [columns, keyColumns],
  );

  const count = changeCount(edits);
  const chips = countChips({ inserts: edits.inserts.length, updates: Object.keys(edits.updates).length, deletes: Object.keys(edits.deletes).length });
  const addRowReason = editable ? null : editability?.reason || "This table can't be edited here.";

  const rowsFor = (ids: string[]) => {
    const wanted = new Set(ids);
    const out: GridRow[] = [];
    for (let i = 0; i < rowCount && out.length < wanted.size; i++) {
      const row = rowAt(i);
      if (row && wanted.has(rowId(row))) out.push(row);
    }
    return out;
  };
  const renderMenu = (args: RowMenuArgs) => {
    const ids = args.selectedRowIds.includes(args.rowId) ? args.selectedRowIds : [args.rowId];
    const rows = rowsFor(ids);
    const loadedRows = rows.filter((r): r is Extract<GridRow, { kind: "row" }> => r.kind === "row");
    const deletable = loadedRows.filter((r) => r.rowKey !== null && !(r.rowKey in edits.deletes));
    const deletedRows = loadedRows.filter((r) => r.rowKey !== null && r.rowKey in edits.deletes);
    const updatedRows = loadedRows.filter((r) => r.rowKey !== null && r.rowKey in edits.updates);
    const inserts = rows.filter((r): r is Extract<GridRow, { kind: "insert" }> => r.kind === "insert");
    const item = (label: string, run: () => void) => (
      <button key={label} type="button" role="menuitem" className="block w-full px-2 py-1 text-left hover:bg-neutral-100 dark:hover:bg-neutral-800" onClick={() => { run(); args.onClose(); }}>
        {label}
      </button>
    );
    const records = loadedRows.map((r) => mergedRow(r.record, r.rowKey ? edits.updates[r.rowKey] : undefined));
    const n = (k: number, one: string, many: string) => (k === 1 ? one : many.replace("<n>", String(k)));
    return (
      <div role="menu" className="fixed z-50 rounded border bg-white py-1 text-sm shadow dark:bg-neutral-900" style={{ left: args.bounds.x, top: args.bounds.y }}>
        {item(ids.length === 1 ? "Copy row" : "Copy rows", () => {
          navigator.clipboard.writeText(JSON.stringify(records.length === 1 ? records[0] : records, null, 2)).then(
            () => toast({ title: "Copied", description: ids.length === 1 ? "Row copied to clipboard" : "Rows copied to clipboard" }),
            () => toast({ title: "Copy failed", description: "Unable to copy rows", variant: "destructive" }),
          );
        })}
        {item("Export as JSON", () => saveText(downloadName(`${schema}.${table}`, "json"), JSON.stringify(records, null, 2), "application/json"))}
        {item("Export as CSV", () => saveText(downloadName(`${schema}.${table}`, "csv"), toCsv(columnNames, records), "text/csv"))}
        {editable && deletable.length > 0 &&
          item(n(deletable.length, "Delete row", "Delete <n> rows"), () => stagedEditsStore.update(tab.id, (e) => deleteRows(e, deletable.map((r) => r.record), keyColumns)))}
        {editable && deletedRows.length > 0 &&
          item(n(deletedRows.length, "Restore row", "Restore <n> rows"), () => stagedEditsStore.update(tab.id, (e) => restoreRows(e, deletedRows.map((r) => r.rowKey!))))}
        {editable && updatedRows.length > 0 &&
          item(n(updatedRows.length, "Discard row changes", "Discard changes to <n> rows"), () =>
            stagedEditsStore.update(tab.id, (e) => discardRowChanges(e, updatedRows.map((r) => r.rowKey!))),
          )}
        {editable && inserts.length > 0 &&
          item(n(inserts.length, "Remove new row", "Remove <n> new rows"), () => stagedEditsStore.update(tab.id, (e) => removeInserts(e, inserts.map((r) => r.id))))}
      </div>
    );
  };

  const conditionColumns = useMemo(
    () => (described?.columns ?? columns.map((c) => ({ name: c.name, typeName: c.typeName, baseType: null }))).map((c) => ({ name: c.name, typeName: c.typeName, baseType: c.baseType ?? null })),
    [described, columns],
  );
  const knownColumns = useMemo(() => (conditionColumns.length > 0 ? conditionColumns.map((c) => c.name) : undefined), [conditionColumns]);
  const pending = useMemo(() => dsqlTablePredicate(filterParams.where, knownColumns), [filterParams.where, knownColumns]);
  const canApplyFilter =
    pending.errors.length === 0 && (pending.predicate !== applied.predicate || JSON.stringify(pending.params) !== JSON.stringify(applied.params));
  const applyFilter = () => canApplyFilter && updateDsqlTabState(tab.id, { appliedFilter: filterParams.where });

  const error = pages.isError ? commandErrorMessage(pages.error, "Couldn't load the rows.") : null;
  const firstFailed = error !== null && loaded.length === 0;

  // The JSON view shows the rows with their staged updates merged; the
  // downloads (JSON and CSV alike) hold the loaded rows as they were read.
  const jsonRowsOf = (merge: boolean) => {
    const classes = columns.map(columnClass);
    return records.map((r) => {
      const shown = merge ? mergedRow(r, edits.updates[keyOf(r) ?? ""]) : r;
      return inspectorRecord(columns, columns.map((c) => shown[c.name] ?? null), classes);
    });
  };
  const jsonRows = useMemo(
    () => (viewMode === "json" ? jsonRowsOf(true) : []),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [viewMode, records, version, columns, edits.updates, keyOf],
  );

  return (
    // SQL and values read as typed: no ligatures in the monospace face.
    <div className="flex h-full min-h-0 flex-col" style={{ fontVariantLigatures: "none" }} data-testid="dsql-table-view">
      <SessionBar tabId={tab.id} />
      {discarded && (
        <div role="alert" className="flex items-start gap-2 border-b border-amber-500 p-2 text-sm">
          <div className="flex-1">
            <strong>Staged changes were discarded.</strong>
            <p>{discardedText(discarded)}</p>
          </div>
          <button type="button" onClick={() => stagedEditsStore.dismissDiscarded(tab.id)}>
            Dismiss
          </button>
        </div>
      )}
      <div className="flex flex-wrap items-center gap-2 border-b p-1 text-sm">
        <div role="radiogroup" aria-label="View mode" className="flex rounded border text-xs">
          {(["table", "json"] as const).map((m) => (
            <button key={m} type="button" role="radio" aria-checked={viewMode === m} className="px-2" onClick={() => setViewMode(m)}>
              {m === "table" ? "Table" : "JSON"}
            </button>
          ))}
        </div>
        {modeSwitch(knownColumns)}
        {estimated !== undefined && estimated !== null && estimated >= 0 && (
          <span title="An estimate from table statistics, so it costs nothing. For an exact number, run SELECT count(*) in a console; on a large table that scans every row.">
            ≈ {estimated.toLocaleString("en-US")} rows
          </span>
        )}
        <button type="button" className="rounded border px-2" onClick={reload}>
          Refresh
        </button>
        <button
          type="button"
          className="rounded border px-2 disabled:opacity-50"
          disabled={!editable}
          title={addRowReason ?? undefined}
          onClick={() => stagedEditsStore.update(tab.id, (e) => addInsert(e))}
        >
          Add row
        </button>
        {count > 0 && (
          <>
            <button type="button" className="rounded bg-blue-600 px-2 text-white" onClick={() => setReviewing(true)}>
              Review changes ({count})
            </button>
            <button type="button" className="rounded border px-2" onClick={() => stagedEditsStore.update(tab.id, () => NO_EDITS)}>
              Discard changes
            </button>
          </>
        )}
        <button
          type="button"
          className="rounded border px-2 disabled:opacity-50"
          disabled={records.length === 0}
          onClick={() => saveText(downloadName(`${schema}.${table}`, "json"), JSON.stringify(jsonRowsOf(false), null, 2), "application/json")}
        >
          Download JSON
        </button>
        <button
          type="button"
          className="rounded border px-2 disabled:opacity-50"
          disabled={records.length === 0}
          onClick={() => saveText(downloadName(`${schema}.${table}`, "csv"), toCsv(columnNames, records), "text/csv")}
        >
          Download CSV
        </button>
      </div>
      {modeMessage && (
        <p role="alert" className="border-b px-2 py-1 text-xs whitespace-pre-line text-red-600">
          {modeMessage}
        </p>
      )}
      <ConflictList conflicts={conflictList} onKeep={keepConflicts} onDiscard={discardConflicts} />
      <div className="border-b p-1">
        <FlatConditionEditor
          where={filterParams.where}
          columns={conditionColumns}
          conditionErrors={pending.conditionErrors}
          onChange={(where) => updateDsqlTabState(tab.id, { filterParams: { ...filterParams, where } })}
          onApply={applyFilter}
          applyDisabled={!canApplyFilter}
        />
      </div>
      <div className="relative min-h-0 flex-1" data-testid="dsql-table-grid">
        {pages.isPending && <p className="p-2">Loading...</p>}
        {firstFailed && <p role="alert" className="p-2">{error}</p>}
        {!pages.isPending && !firstFailed && records.length === 0 && edits.inserts.length === 0 && <p className="p-2">No rows found</p>}
        {viewMode === "json" ? (
          <pre className="h-full overflow-auto p-2 font-mono text-xs">{JSON.stringify(jsonRows, null, 2)}</pre>
        ) : (
          rowCount > 0 && (
            <DataGrid
              columns={gridColumns}
              rowCount={rowCount}
              getCellContent={getCellContent}
              getRowId={(i) => {
                const r = rowAt(i);
                return r ? rowId(r) : `index:${i}`;
              }}
              getRowData={rowAt}
              getRowState={(i) => {
                const r = rowAt(i);
                if (!r || r.kind !== "row" || r.rowKey === null) return undefined;
                return r.rowKey in edits.deletes ? "deleted" : r.rowKey in edits.updates ? "updated" : undefined;
              }}
              onCellEdited={onCellEdited}
              customRenderers={tableCellRenderers}
              selection={{ enabled: true, selectedRowIds: selected, onSelectionChange: setSelected }}
              sorting={{
                mode: "remote",
                onSortChange: ({ columnId, direction }) =>
                  updateDsqlTabState(tab.id, {
                    filterParams: { ...filterParams, sort: direction ? { column: columnId, direction: direction === "desc" ? "desc" : "asc" } : null },
                  }),
              }}
              contextMenu={{ render: renderMenu }}
              hasMoreRows={pages.hasNextPage}
              isLoadingMore={pages.isFetchingNextPage}
              loadedPageCount={loaded.length}
              onEndReached={() => {
                if (pages.hasNextPage && !pages.isFetchingNextPage) void pages.fetchNextPage();
              }}
            />
          )
        )}
      </div>
      <div className="flex flex-wrap gap-2 border-t p-1 text-xs" data-testid="dsql-table-footer">
        <span>
          Loaded {records.length.toLocaleString("en-US")}
          {pages.isFetchingNextPage ? " · Loading more..." : pages.isRefetching ? " · Refreshing..." : ""}
        </span>
        {error && !firstFailed && <span role="alert">{error}</span>}
        {chips.map((c) => (
          <span key={c} className="rounded bg-neutral-200 px-1 dark:bg-neutral-700">
            {c}
          </span>
        ))}
        {edits.outcomeUnknownAt !== undefined && <span className="text-amber-700">Last Apply: outcome unknown — check the rows before applying again</span>}
      </div>
      <ReviewDialog
        open={reviewing}
        onOpenChange={setReviewing}
        tabId={tab.id}
        schema={schema}
        table={table}
        description={connectionLabel ? `Runs on this tab's session as ${connectionLabel}` : "Review the generated SQL before applying the staged changes."}
        changes={changeSet(edits, { tabId: tab.id, connectionId: tab.connectionId, schema, table }, described?.columns.map((c) => c.name) ?? columnNames)}
        reload={reload}
        onApplyingChange={(on) => (applying.current = on)}
        conflicts={conflictList}
        onKeepConflicts={keepConflicts}
        onDiscardConflicts={discardConflicts}
      />
    </div>
  );
}

// The loaded rows as records, grown in place as pages arrive: a new page adds
// its rows only, so each page costs the same however many came before. A
// list that is not the cached one plus pages (a reload, another filter)
// starts over.
function useLoadedRecords(pages: readonly TablePage[]): { records: RowRecord[]; version: number } {
  const cache = useRef<{ pages: TablePage[]; records: RowRecord[]; version: number }>({ pages: [], records: [], version: 0 });
  const held = cache.current;
  const extends_ = held.pages.length <= pages.length && held.pages.every((p, i) => p === pages[i]);
  if (!extends_) cache.current = { pages: [], records: [], version: held.version + 1 };
  const current = cache.current;
  if (current.pages.length < pages.length) {
    for (const page of pages.slice(current.pages.length)) {
      for (const row of page.rows) {
        const record: RowRecord = {};
        page.columns.forEach((c, i) => (record[c.name] = row[i] ?? null));
        current.records.push(record);
      }
      current.pages.push(page);
    }
    current.version += 1;
  }
  return { records: current.records, version: current.version };
}

// Row keys, computed once per loaded row for the current key columns.
function useRowKeys(keyColumns: readonly string[]): (record: RowRecord) => string | null {
  const keyText = JSON.stringify(keyColumns);
  return useMemo(() => {
    const columns = JSON.parse(keyText) as string[];
    const keys = new WeakMap<RowRecord, string | null>();
    return (record: RowRecord) => {
      if (keys.has(record)) return keys.get(record)!;
      const key = rowKeyOf(record, columns);
      keys.set(record, key);
      return key;
    };
  }, [keyText]);
}

function toCsv(columns: string[], rows: RowRecord[]): string {
  return [columns.map(csvField).join(","), ...rows.map((r) => columns.map((c) => csvField(r[c] ?? null)).join(","))].join("\n");
}
