import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { useOptionalSqlRetryRegistry, type SqlRetryRequest } from "./SqlRetryRegistry";
import { queryKeys } from "../state/queryKeys";
import { beginResultExport, endResultExport, isLatestSqlRun, nextSqlRun, releaseWhenIdle } from "../tabs/runRegistry";
import { toast } from "../toast/toastStore";
import type { RowMenuArgs } from "../grid";
import { commandErrorMessage } from "../ipc/errors";
import { useIpc } from "../ipc/IpcProvider";
import { platformOperations } from "../ipc/platform";
import { saveItems } from "../downloads/saveItems";

import {
  arrowRecords,
  arrowRecordsAt,
  decodeArrowBase64,
  decodeArrowBytes,
  decodeArrowParts,
  decodeArrowStreamHead,
  rowsAsRecords,
  type ArrowTable,
} from "./arrow";
import type { SqlDialectName } from "./dialects";
import { duckdbCellFormat } from "./duckdbText";
import { ResultGrid } from "./ResultGrid";
import { compactJson, DEFAULT_MAX_ROWS, MAX_ROWS_OPTIONS, maxRowsLabel, parseMaxRows, resultFileName, resultSummary, unsavableReason } from "./results";
import type { SqlCatalog, SqlColumn } from "./schema";
import { SqlEditor } from "./SqlEditor";
import { useDraftSql } from "./useDraftSql";

// What a screen's `query` answers (snapshot and Athena results share it).
export interface SqlQueryResult {
  columns: string[];
  rows?: unknown[] | null;
  rowCount: number;
  elapsedMs: number;
  truncated: boolean;
  bytesScanned?: number | null;
  arrowIpcPath?: string | null;
  arrowIpcBase64?: string | null;
  [field: string]: unknown;
}

export type ViewMode = "table" | "json";

// The cached result of a tab, under ["sql-tab-result", tab id].
export interface SqlTabResult {
  result: SqlQueryResult | null;
  arrowTable: ArrowTable | null;
  arrowIpcPath: string | null;
  // `arrowTable` holds the head of the result file; the rest is being read.
  arrowLoading?: boolean;
  queryText: string;
  maxRows: number;
  viewMode: ViewMode;
  queryRunId: number;
}

export interface SqlQueryPerf {
  enabled: boolean;
  onDecoded?: (info: { ms: number; backendMs: number; rows: number; cols: number; maxRows: number; sourceId: string; table: string }) => void;
  onRendered?: (info: { ms: number; totalMs: number; rows: number; cols: number; sourceId: string }) => void;
  // The whole result file read and decoded, after the first rows showed.
  onComplete?: (info: { ms: number; totalMs: number; rows: number; cols: number; sourceId: string }) => void;
}

export type ExportFormat = "csv" | "json";

export interface SqlQueryTabProps {
  tabId: string;
  initialQuery: string;
  persistDraft?: (tabId: string, text: string) => void;
  tableAlias?: string;
  tableArn?: string | null;
  selectionScopeKey?: string;
  hint?: ReactNode;
  canLoadColumns?: boolean;
  listColumns?: () => Promise<SqlColumn[]>;
  query: (sql: string, maxRows: number) => Promise<SqlQueryResult>;
  cancelQuery?: () => Promise<void>;
  ackResult?: (path: string, result: SqlQueryResult) => Promise<void>;
  exportResult?: (
    path: string,
    format: ExportFormat,
    filename: string,
    rowIndices: number[] | undefined,
    pretty: boolean,
    result: SqlQueryResult,
  ) => Promise<string>;
  canRun?: boolean;
  getRunError?: () => string | null;
  externalStatusMessage?: string | null;
  actionPanelRightSlot?: ReactNode;
  inputMode?: "filter" | "sql";
  onInputModeChange?: (mode: "filter" | "sql") => void;
  filterPanel?: ReactNode;
  renderFilterPanel?: (columns: SqlColumn[]) => ReactNode;
  renderFilterActionControls?: (columns: SqlColumn[]) => ReactNode;
  runSqlText?: string;
  dialect?: SqlDialectName;
  catalog?: SqlCatalog;
  retrySource?: { sourceType: string; sourceId: string };
  perf?: SqlQueryPerf;
  editorHeight?: number;
}

export const JSON_VIEW_LIMIT = 200;

// How much of a result file is read before its first rows show: whole
// batches of a few thousand rows of a usual result, more than a screen. The
// rest is read once they are painted.
export const ARROW_HEAD_BYTES = 1 << 20;

const BUTTON = "rounded border px-3 py-1 text-sm disabled:opacity-50";
const PRIMARY = "rounded bg-neutral-900 px-3 py-1 text-sm text-white disabled:opacity-50 dark:bg-neutral-100 dark:text-neutral-900";

interface ExportFooter {
  state: "running" | "done" | "failed";
  filename: string;
  path: string | null;
  error: string | null;
  // Exported while a later query had failed: the file holds the query before it.
  previous?: boolean;
}

function emptyEntry(queryText: string): SqlTabResult {
  return { result: null, arrowTable: null, arrowIpcPath: null, queryText, maxRows: DEFAULT_MAX_ROWS, viewMode: "table", queryRunId: 0 };
}

function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error) return error.message || fallback;
  return commandErrorMessage(error, fallback);
}

function afterFrames(count: number, then: () => void) {
  if (typeof requestAnimationFrame !== "function") {
    setTimeout(then, 0);
    return;
  }
  const step = (left: number) => requestAnimationFrame(() => (left <= 1 ? then() : step(left - 1)));
  step(count);
}

// The query tab shared by the snapshot and Athena screens: editor or filter
// panel, run and cancel, a result table or JSON view over an Arrow result,
// and export.
export function SqlQueryTab(props: SqlQueryTabProps) {
  const {
    tabId,
    initialQuery,
    persistDraft,
    tableAlias = "snapshot",
    tableArn,
    query,
    cancelQuery,
    ackResult,
    exportResult,
    canRun = true,
    getRunError,
    dialect = "duckdb",
  } = props;
  const ipc = useIpc();
  const platform = useMemo(() => platformOperations(ipc), [ipc]);
  const queryClient = useQueryClient();
  const key = useMemo(() => queryKeys.sqlTabResult(tabId), [tabId]);
  const { data } = useQuery<SqlTabResult>({
    queryKey: key,
    queryFn: () => queryClient.getQueryData<SqlTabResult>(key) ?? emptyEntry(initialQuery),
    enabled: false,
    staleTime: Infinity,
    gcTime: Infinity,
  });
  const entry = data ?? emptyEntry(initialQuery);
  const { sqlText, setSqlText, flushDraft } = useDraftSql(tabId, initialQuery, persistDraft);
  const inputMode = props.inputMode ?? "sql";

  const [running, setRunning] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [runError, setRunError] = useState<string | null>(null);
  // The last run failed: a result still shown is the query's before it.
  const [lastRunFailed, setLastRunFailed] = useState(false);
  const [columns, setColumns] = useState<SqlColumn[]>([]);
  const [footer, setFooter] = useState<ExportFooter | null>(null);
  const [openingFolder, setOpeningFolder] = useState(false);
  const busy = useRef(false);

  const updateEntry = useCallback(
    (change: (current: SqlTabResult) => SqlTabResult) => {
      const current = queryClient.getQueryData<SqlTabResult>(key) ?? emptyEntry(initialQuery);
      queryClient.setQueryData(key, change(current));
    },
    [queryClient, key, initialQuery],
  );

  // The editor's columns.
  const { canLoadColumns, listColumns } = props;
  useEffect(() => {
    if (!canLoadColumns || !listColumns) return;
    let live = true;
    listColumns().then(
      (loaded) => live && setColumns(loaded),
      (error: unknown) => {
        console.error("Failed to load snapshot columns", error);
        if (live) setColumns([]);
      },
    );
    return () => {
      live = false;
    };
  }, [canLoadColumns, listColumns]);

  const release = useCallback(
    (path: string, result: SqlQueryResult) => {
      if (!ackResult) return;
      releaseWhenIdle(path, () => {
        ackResult(path, result).catch((error: unknown) => console.error("Failed to release query result", error));
      });
    },
    [ackResult],
  );

  const runWith = useCallback(
    async (sql: string, maxRowsOverride?: number) => {
      if (busy.current || cancelling || !canRun || sql.trim() === "") return false;
      const refused = getRunError?.() ?? null;
      if (refused) {
        setRunError(refused);
        return false;
      }
      if (inputMode === "sql") flushDraft();
      const maxRows = maxRowsOverride ?? (queryClient.getQueryData<SqlTabResult>(key)?.maxRows ?? DEFAULT_MAX_ROWS);
      const run = nextSqlRun(tabId);
      const started = performance.now();
      busy.current = true;
      setRunning(true);
      setRunError(null);
      setLastRunFailed(false);
      try {
        const result = await query(sql, maxRows);
        const path = typeof result.arrowIpcPath === "string" && result.arrowIpcPath !== "" ? result.arrowIpcPath : null;
        if (!isLatestSqlRun(tabId, run)) {
          if (path) release(path, result);
          return false;
        }
        let arrowTable: ArrowTable | null = null;
        // The head of a large file, shown before its rest is read.
        let head: Uint8Array | null = null;
        if (path) {
          try {
            const first = await platform.readBinaryFile(path, { offset: 0, length: ARROW_HEAD_BYTES });
            const partial = first.length >= ARROW_HEAD_BYTES ? decodeArrowStreamHead(first) : null;
            if (first.length < ARROW_HEAD_BYTES) {
              arrowTable = decodeArrowBytes(first);
            } else if (partial && partial.numRows > 0 && partial.numRows < result.rowCount) {
              arrowTable = partial;
              head = first;
            } else {
              arrowTable = decodeArrowParts([first, await platform.readBinaryFile(path, { offset: first.length })]);
            }
          } catch (error) {
            release(path, result);
            if (isLatestSqlRun(tabId, run)) {
              setRunError(`Failed to load Arrow results: ${messageOf(error, "unknown error")}`);
              setLastRunFailed(true);
            }
            return false;
          }
          if (!isLatestSqlRun(tabId, run)) {
            release(path, result);
            return false;
          }
        } else if (typeof result.arrowIpcBase64 === "string" && result.arrowIpcBase64 !== "") {
          try {
            arrowTable = decodeArrowBase64(result.arrowIpcBase64);
          } catch (error) {
            setRunError(`Failed to decode Arrow results: ${messageOf(error, "unknown error")}`);
            setLastRunFailed(true);
            return false;
          }
        }
        const decoded = performance.now();
        const rows = head ? result.rowCount : arrowTable ? arrowTable.numRows : (result.rows?.length ?? result.rowCount);
        const cols = result.columns.length;
        const sourceId = props.retrySource?.sourceId ?? "";
        if (props.perf?.enabled) {
          props.perf.onDecoded?.({
            ms: Math.round(decoded - started),
            backendMs: result.elapsedMs,
            rows,
            cols,
            maxRows,
            sourceId,
            table: tableArn ?? "",
          });
        }
        const previous = queryClient.getQueryData<SqlTabResult>(key);
        if (previous?.arrowIpcPath && previous.result && previous.arrowIpcPath !== path) release(previous.arrowIpcPath, previous.result);
        const queryRunId = (previous?.queryRunId ?? 0) + 1;
        queryClient.setQueryData<SqlTabResult>(key, {
          result,
          arrowTable,
          arrowIpcPath: path,
          arrowLoading: head !== null,
          queryText: sql,
          maxRows,
          viewMode: "table",
          queryRunId,
        });
        setFooter(null);
        const stored = performance.now();
        if (props.perf?.enabled) {
          afterFrames(2, () => {
            const now = performance.now();
            props.perf?.onRendered?.({ ms: Math.round(now - stored), totalMs: Math.round(now - started), rows, cols, sourceId });
          });
        }
        if (path && head) {
          const first = head;
          // Still this run's head on screen: not replaced, released or closed.
          const ours = () => {
            const current = queryClient.getQueryData<SqlTabResult>(key);
            return current?.arrowIpcPath === path && current.queryRunId === queryRunId && current.arrowLoading === true;
          };
          // The rest after the first rows are painted, so reading it never
          // holds them back.
          afterFrames(2, () => {
            if (!ours()) return;
            platform
              .readBinaryFile(path, { offset: first.length })
              .then((rest) => {
                if (!ours()) return;
                const whole = decodeArrowParts([first, rest]);
                queryClient.setQueryData<SqlTabResult>(key, (current) => (current ? { ...current, arrowTable: whole, arrowLoading: false } : current));
                if (props.perf?.enabled) {
                  const done = performance.now();
                  afterFrames(2, () => {
                    const now = performance.now();
                    props.perf?.onComplete?.({ ms: Math.round(now - done), totalMs: Math.round(now - started), rows: whole.numRows, cols, sourceId });
                  });
                }
              })
              .catch((error: unknown) => {
                if (!ours()) return;
                // The head of a file whose rest failed is no result to show.
                queryClient.setQueryData<SqlTabResult>(key, (current) =>
                  current ? { ...current, result: null, arrowTable: null, arrowIpcPath: null, arrowLoading: false } : current,
                );
                release(path, result);
                setRunError(`Failed to load Arrow results: ${messageOf(error, "unknown error")}`);
              });
          });
        }
        return true;
      } catch (error) {
        if (!isLatestSqlRun(tabId, run)) return false;
        const message = messageOf(error, "Query failed.");
        console.error("Query failed", error);
        setRunError(message);
        setLastRunFailed(true);
        toast({ title: "Query failed", description: message, variant: "destructive" });
        return false;
      } finally {
        if (isLatestSqlRun(tabId, run)) {
          busy.current = false;
          setRunning(false);
          setCancelling(false);
        }
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [cancelling, canRun, getRunError, inputMode, flushDraft, queryClient, key, tabId, query, release, platform, tableArn, props.perf, props.retrySource],
  );

  const sqlToRun = inputMode === "filter" ? (props.runSqlText ?? "") : sqlText;
  const run = useCallback(() => void runWith(sqlToRun), [runWith, sqlToRun]);

  // The activity panel may run a recorded query again in this tab.
  const registry = useOptionalSqlRetryRegistry();
  const retryRef = useRef({ runWith, setSqlText });
  retryRef.current = { runWith, setSqlText };
  const { retrySource } = props;
  useEffect(() => {
    if (!registry || !retrySource) return;
    return registry.registerSqlRetryHandle({
      tabId,
      sourceType: retrySource.sourceType,
      sourceId: retrySource.sourceId,
      canRetry: canRun,
      retry: async (request: SqlRetryRequest) => {
        retryRef.current.setSqlText(request.sql);
        return retryRef.current.runWith(request.sql, request.limit);
      },
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [registry?.registerSqlRetryHandle, retrySource?.sourceType, retrySource?.sourceId, tabId, canRun]);

  const cancel = async () => {
    if (!cancelQuery) return;
    setCancelling(true);
    try {
      await cancelQuery();
    } catch (error) {
      setRunError(messageOf(error, "Failed to cancel query."));
      setCancelling(false);
    }
  };

  const result = entry.result;
  const rowsLoading = Boolean(entry.arrowLoading && entry.arrowTable);
  const loadedRowCount = entry.arrowTable ? entry.arrowTable.numRows : (result?.rows?.length ?? 0);
  const resultRowCount = rowsLoading && result ? Math.max(result.rowCount, loadedRowCount) : loadedRowCount;
  // Exports read the file in the back end; only those made here from the
  // rows in the page wait for the whole table.
  const pageExportWaiting = rowsLoading && !(entry.arrowIpcPath && exportResult);

  // DuckDB's results show their floats as DuckDB writes them.
  const formatCell = useMemo(
    () => (dialect === "duckdb" && entry.arrowTable ? duckdbCellFormat(entry.arrowTable) : undefined),
    [dialect, entry.arrowTable],
  );

  const recordsOf = useCallback(
    (indices: number[] | undefined, limit?: number): Record<string, unknown>[] => {
      if (!result) return [];
      if (entry.arrowTable) return indices ? arrowRecordsAt(entry.arrowTable, indices) : arrowRecords(entry.arrowTable, limit);
      const all = rowsAsRecords(result.columns, result.rows ?? [], limit);
      return indices ? indices.map((i) => all[i]!).filter(Boolean) : all;
    },
    [result, entry.arrowTable],
  );

  const doExport = async (format: ExportFormat, indices?: number[]) => {
    if (!result) return;
    const filename = resultFileName(tableArn, format, new Date());
    if (entry.arrowIpcPath && exportResult) {
      const path = entry.arrowIpcPath;
      const previous = lastRunFailed;
      setFooter({ state: "running", filename, path: null, error: null, previous });
      beginResultExport(path);
      try {
        const written = await exportResult(path, format, filename, indices, format === "json", result);
        setFooter({ state: "done", filename, path: written, error: null, previous });
      } catch (error) {
        const message = messageOf(error, "Export failed");
        console.error("Snapshot export failed", error);
        setFooter({ state: "failed", filename, path: null, error: message });
        toast({ title: "Export failed", description: message, variant: "destructive" });
      } finally {
        endResultExport(path);
      }
      return;
    }
    const rows = recordsOf(indices);
    // A value the page could not read has no exact text to save.
    const unsavable = unsavableReason(rows);
    if (unsavable) {
      toast({ title: "Download failed", description: unsavable, variant: "destructive" });
      return;
    }
    await saveItems(ipc, {
      format,
      rows,
      tableArn: tableArn ?? "table",
      visible: [],
      loadedColumns: result.columns,
      source: indices ? "selection" : "page",
    });
  };

  const openFolder = async () => {
    if (!footer?.path) return;
    setOpeningFolder(true);
    try {
      await platform.openPath(String(await platform.dirname(footer.path)));
    } catch (error) {
      toast({ title: "Unable to open downloads folder", description: messageOf(error, "Check logs for details."), variant: "destructive" });
    } finally {
      setOpeningFolder(false);
    }
  };

  const renderContextMenu = (args: RowMenuArgs) => {
    const indices = args.selectedRowIds.length > 0 ? args.selectedRowIds.map(Number).filter(Number.isInteger) : [args.rowIndex];
    const plural = indices.length > 1;
    const copyWaiting = rowsLoading && indices.some((index) => index >= loadedRowCount);
    const copy = async () => {
      try {
        const records = recordsOf(indices);
        await navigator.clipboard.writeText(compactJson(plural ? records : records[0], 2));
        toast({ title: "Copied", description: plural ? "Rows copied to clipboard" : "Row copied to clipboard" });
      } catch {
        toast({ title: "Copy failed", description: "Unable to copy rows", variant: "destructive" });
      }
      args.onClose();
    };
    const item = "block w-full px-3 py-1 text-left text-sm hover:bg-neutral-100 dark:hover:bg-neutral-800";
    return (
      <div role="menu" className="rounded border bg-white py-1 shadow dark:bg-neutral-900" style={{ position: "fixed", left: args.bounds.x, top: args.bounds.y }}>
        <button type="button" role="menuitem" className={item} disabled={copyWaiting} onClick={() => void copy()}>
          {plural ? "Copy rows" : "Copy row"}
        </button>
        <button type="button" role="menuitem" className={item} disabled={pageExportWaiting} onClick={() => (args.onClose(), void doExport("json", indices))}>
          Export as JSON
        </button>
        <button type="button" role="menuitem" className={item} disabled={pageExportWaiting} onClick={() => (args.onClose(), void doExport("csv", indices))}>
          Export as CSV
        </button>
      </div>
    );
  };

  const jsonRecords = useMemo(
    () => (entry.viewMode === "json" && result ? recordsOf(undefined, JSON_VIEW_LIMIT) : []),
    [entry.viewMode, result, recordsOf],
  );

  const statusMessage = runError ?? props.externalStatusMessage ?? null;
  const runDisabled = running || cancelling || !canRun || sqlToRun.trim() === "";
  const maxRowsValue = maxRowsLabel(entry.maxRows);
  const maxRowsChoices: string[] = (MAX_ROWS_OPTIONS as readonly string[]).includes(maxRowsValue)
    ? [...MAX_ROWS_OPTIONS]
    : [...MAX_ROWS_OPTIONS, maxRowsValue];

  return (
    <div className="flex h-full min-h-0 flex-col gap-2 p-3" data-testid="sql-query-tab">
      <div className="flex flex-wrap items-center gap-2" aria-label="Query actions">
        {props.onInputModeChange && (
          <div role="group" aria-label="Input mode" className="flex">
            {(["filter", "sql"] as const).map((mode) => (
              <button
                key={mode}
                type="button"
                aria-pressed={inputMode === mode}
                className={BUTTON}
                onClick={() => {
                  // The screen converts the text it holds: typing not yet written goes first.
                  if (inputMode === "sql") flushDraft();
                  props.onInputModeChange?.(mode);
                }}
              >
                {mode === "filter" ? "Filter" : "SQL"}
              </button>
            ))}
          </div>
        )}
        {result && (
          <div role="group" aria-label="View" className="flex">
            {(["table", "json"] as const).map((mode) => (
              <button
                key={mode}
                type="button"
                aria-pressed={entry.viewMode === mode}
                className={BUTTON}
                onClick={() => updateEntry((current) => ({ ...current, viewMode: mode }))}
              >
                {mode === "table" ? "Table" : "JSON"}
              </button>
            ))}
          </div>
        )}
        {inputMode === "filter" && props.renderFilterActionControls?.(columns)}
        <label className="flex items-center gap-1 text-sm">
          Max rows
          <select
            aria-label="Max rows"
            className="rounded border px-1 py-0.5 text-sm dark:bg-neutral-900"
            value={maxRowsValue}
            onChange={(event) => {
              const maxRows = parseMaxRows(event.target.value);
              updateEntry((current) => ({ ...current, maxRows }));
            }}
          >
            {maxRowsChoices.map((option) => (
              <option key={option} value={option}>
                {option}
              </option>
            ))}
          </select>
        </label>
        <div className="ml-auto flex items-center gap-2">
          {props.actionPanelRightSlot}
          <button type="button" className={BUTTON} disabled={!result || resultRowCount === 0 || pageExportWaiting} onClick={() => void doExport("csv")}>
            Download CSV
          </button>
          <button type="button" className={BUTTON} disabled={!result || resultRowCount === 0 || pageExportWaiting} onClick={() => void doExport("json")}>
            Download JSON
          </button>
        </div>
      </div>
      {footer && (
        <div className="flex items-center gap-2 text-sm" role="status" aria-label="Export status">
          <span>{footer.state === "running" ? "Exporting results…" : footer.state === "done" ? "Export complete" : "Export failed"}</span>
          {footer.previous && footer.state !== "failed" && <span>(the previous query's result)</span>}
          <span className="font-mono">{footer.filename}</span>
          {footer.error && <span className="text-red-600">{footer.error}</span>}
          {footer.state === "done" && footer.path && (
            <button type="button" className={BUTTON} disabled={openingFolder} onClick={() => void openFolder()}>
              {openingFolder ? "Opening…" : "Open folder"}
            </button>
          )}
        </div>
      )}
      {inputMode === "filter" ? (
        (props.filterPanel ?? props.renderFilterPanel?.(columns) ?? null)
      ) : (
        <>
          <div className="text-sm text-neutral-600 dark:text-neutral-400">
            {props.hint ?? (
              <>
                Query <code>{tableAlias}</code>.
              </>
            )}
          </div>
          <SqlEditor
            value={sqlText}
            onChange={setSqlText}
            onRun={run}
            columns={columns}
            tableAlias={tableAlias}
            dialect={dialect}
            {...(props.catalog ? { catalog: props.catalog } : {})}
            {...(props.editorHeight !== undefined ? { height: props.editorHeight } : {})}
          />
        </>
      )}
      <div className="flex items-center gap-3">
        <button type="button" className={PRIMARY} disabled={runDisabled} onClick={run}>
          {running ? (
            <span className="inline-flex items-center gap-1">
              <span aria-hidden className="inline-block h-3 w-3 animate-spin rounded-full border-2 border-current border-t-transparent" />
              Running...
            </span>
          ) : (
            "Run query"
          )}
        </button>
        {running && cancelQuery && (
          <button type="button" className={BUTTON} disabled={cancelling} onClick={() => void cancel()}>
            {cancelling ? "Cancelling..." : "Cancel"}
          </button>
        )}
        <span className="text-sm text-neutral-600 dark:text-neutral-400" data-testid="result-summary">
          {result && lastRunFailed ? `Previous query's result · ${resultSummary(result)}` : resultSummary(result)}
        </span>
      </div>
      {statusMessage && (
        <div className="text-sm text-red-600" role="alert" data-testid="query-status">
          {statusMessage}
        </div>
      )}
      <div className="min-h-0 flex-1">
        {result &&
          (entry.viewMode === "json" ? (
            <div className="h-full overflow-auto" data-testid="json-view">
              {resultRowCount > JSON_VIEW_LIMIT && (
                <div className="mb-1 text-sm text-neutral-600">
                  Showing first {JSON_VIEW_LIMIT} items. JSON view is limited to {JSON_VIEW_LIMIT} items. You can export it using the export
                  button in the action panel above.
                </div>
              )}
              <pre className="font-mono text-xs">{compactJson(jsonRecords, 2)}</pre>
            </div>
          ) : (
            <ResultGrid
              columns={result.columns}
              {...(entry.arrowTable ? { arrowTable: entry.arrowTable, rowCount: resultRowCount } : { rows: result.rows ?? [] })}
              selectionScope={`${props.selectionScopeKey ?? tabId}:${entry.queryRunId}`}
              {...(formatCell ? { formatCell } : {})}
              enableSelection
              enableInspector
              renderContextMenu={renderContextMenu}
            />
          ))}
      </div>
    </div>
  );
}

export default SqlQueryTab;
