import { DropdownMenu } from "radix-ui";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { preloadDataGrid } from "../../lib/grid";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { commandErrorMessage } from "../../lib/ipc/errors";
import { ResultGrid, type FormattedCell, type ResultSort } from "../../lib/sql";
import { VirtualList } from "../../lib/ui/VirtualList";
import { dsqlRunCommands } from "../commands";
import { Spinner } from "../session/SessionBar";
import { useDsqlTabState, useDsqlTabStore } from "../store/useDsqlTab";
import type { DsqlResultSummary, DsqlStatementResult } from "../../lib/ipc/types/dsql";
import { cellText, columnClass, inspectorRecord } from "./cells";
import { ErrorExplanation } from "./ErrorExplanation";
import {
  MESSAGES,
  commandWord,
  exportFileName,
  hasMessages,
  jobLine,
  messageCount,
  messageRowKey,
  messageRows,
  noticeText,
  omittedText,
  outcomeParts,
  selectedKey,
  selectedStatement,
  spanText,
  statementKey,
  summaryParts,
  tabLabelParts,
  hasResultsTab,
} from "./results";

// A result of at most this many complete rows is read in one call; larger
// or unfinished ones are read by windows as the grid scrolls.
export const WHOLE_READ_MAX_ROWS = 1000;

function JobLineView({ statement, tabId }: { statement: DsqlStatementResult; tabId: string }) {
  const { jobs } = useDsqlTabState(tabId);
  const job = statement.job ? (jobs[statement.job.jobId] ?? statement.job) : null;
  if (!job) return null;
  const line = jobLine(job);
  return (
    <div data-testid="dsql-job-line" className="m-2 text-sm">
      <div className="flex items-center gap-2">
        {line.busy && <Spinner />}
        <span>{line.text}</span>
      </div>
      {line.details && <div className="text-neutral-600">{line.details}</div>}
      {line.advice && <div>{line.advice}</div>}
    </div>
  );
}

// While a result streams in, its row count reaches the grid at most once a
// second, the first rows at once. The grid rebuilds its table of the rows on
// screen (what assistive technology reads) only once its input has stood
// still for 200 ms: a count growing with every paced update of the run kept
// the first rows out of it until the whole result was in.
export const STREAMING_COUNT_PACE_MS = 1000;

function usePacedRowCount(rowCount: number, complete: boolean): number {
  const [shown, setShown] = useState(rowCount);
  const shownAt = useRef(Date.now());
  // The first rows and the final count go to the grid in this very render:
  // waiting for an effect to pass them on would hold the first read back
  // by a frame.
  const immediate = complete || shown === 0;
  useEffect(() => {
    if (rowCount === shown) return;
    const apply = () => {
      shownAt.current = Date.now();
      setShown(rowCount);
    };
    const wait = immediate ? 0 : shownAt.current + STREAMING_COUNT_PACE_MS - Date.now();
    if (wait <= 0) {
      apply();
      return;
    }
    const timer = setTimeout(apply, wait);
    return () => clearTimeout(timer);
  }, [rowCount, immediate, shown]);
  return immediate ? rowCount : shown;
}

// The columns as their content: each run update brings new but equal
// column lists, which would hand the grid new props every 250 ms.
function useStableColumns(columns: DsqlResultSummary["columns"]): DsqlResultSummary["columns"] {
  const key = JSON.stringify(columns);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => columns, [key]);
}

function useCellFormat(summary: DsqlResultSummary) {
  const resultColumns = useStableColumns(summary.columns);
  const classes = useMemo(() => resultColumns.map(columnClass), [resultColumns]);
  const formatCell = useCallback(
    (value: unknown, column: number): FormattedCell => {
      const cellClass = classes[column] ?? "text";
      const text = cellText(typeof value === "string" ? value : value === null || value === undefined ? null : String(value), cellClass);
      return cellClass === "number" ? { text, align: "right" } : { text };
    },
    [classes],
  );
  const inspect = useCallback(
    (row: unknown) => inspectorRecord(resultColumns, Object.values(row as Record<string, string | null>), classes),
    [resultColumns, classes],
  );
  return { formatCell, inspect };
}

// The rows of one statement: the sorted copy when there is one, else the result.
function StatementRows({ tabId, statement }: { tabId: string; statement: DsqlStatementResult }) {
  const ipc = useIpc();
  const commands = useMemo(() => dsqlRunCommands(ipc), [ipc]);
  const store = useDsqlTabStore();
  const state = useDsqlTabState(tabId);
  const unsorted = statement.result!;
  const sorted = state.sortedResults[statement.span.index];
  const shown = sorted?.summary ?? unsorted;
  const whole = unsorted.complete && unsorted.rowCount <= WHOLE_READ_MAX_ROWS;
  const [read, setRead] = useState<{ id: string; rows: Array<Array<string | null>> | null; error: string | null } | null>(null);
  useEffect(() => {
    if (!whole) return;
    if (shown.rowCount === 0) {
      setRead({ id: shown.resultId, rows: [], error: null });
      return;
    }
    let live = true;
    setRead(null);
    commands.readResultWindow({ resultId: shown.resultId, offset: 0, limit: shown.rowCount }).then(
      (window) => live && setRead({ id: shown.resultId, rows: window.rows, error: null }),
      (error: unknown) => live && setRead({ id: shown.resultId, rows: null, error: commandErrorMessage(error, "Failed to load rows") }),
    );
    return () => {
      live = false;
    };
  }, [commands, whole, shown.resultId, shown.rowCount]);
  const fetchWindow = useCallback(
    async (offset: number, limit: number) => (await commands.readResultWindow({ resultId: shown.resultId, offset, limit })).rows,
    [commands, shown.resultId],
  );
  const { formatCell, inspect } = useCellFormat(shown);
  const onSortChange = useCallback(
    (sort: ResultSort) =>
      void store.sortResult(tabId, statement.span.index, [{ columnIndex: sort.columnIndex, descending: sort.direction === "desc", nullsFirst: false }]),
    [store, tabId, statement.span.index],
  );
  const resultColumns = useStableColumns(shown.columns);
  const columns = useMemo(() => resultColumns.map((c) => c.name), [resultColumns]);
  const rowCount = usePacedRowCount(shown.rowCount, shown.complete);
  const windowedSource = useMemo(() => ({ rowCount, complete: shown.complete, fetchWindow }), [rowCount, shown.complete, fetchWindow]);
  const scope = `${tabId}:${state.run?.runId ?? ""}:${statement.span.index}:${shown.resultId}`;
  const common = {
    columns,
    selectionScope: scope,
    enableSelection: true,
    enableInspector: true,
    sortable: unsorted.sortable && unsorted.complete,
    onSortChange,
    // The sorted copy is read by a grid of its own, which shows its order.
    sort: sorted?.sort[0] ? { columnIndex: sorted.sort[0].columnIndex, direction: sorted.sort[0].descending ? ("desc" as const) : ("asc" as const) } : null,
    formatCell,
    getInspectorData: inspect,
  };
  // Each result (a statement's, its sorted copy) gets a grid of its own: a
  // grid kept across results would hold a window cache that never learns
  // which rows are on screen, and the new rows would never load.
  if (whole) {
    if (!read || read.id !== shown.resultId) return <div className="p-3 text-sm text-neutral-500">Loading rows…</div>;
    if (read.error !== null) return <div role="alert" className="p-3 text-sm text-red-700">{read.error}</div>;
    return (
      <div key={shown.resultId} className="h-full min-h-[12rem]" data-testid="dsql-rows" data-read="whole">
        <ResultGrid {...common} rows={read.rows ?? []} />
      </div>
    );
  }
  return (
    <div key={shown.resultId} className="h-full min-h-[12rem]" data-testid="dsql-rows" data-read="windows">
      <ResultGrid {...common} windowedSource={windowedSource} />
    </div>
  );
}

type ExportState = { phase: "exporting" | "done" | "failed"; fileName: string; path: string | null; error: string | null; opening: boolean };

function ExportMenu({ statement, summary, onState }: { statement: DsqlStatementResult; summary: DsqlResultSummary; onState: (s: ExportState) => void }) {
  const ipc = useIpc();
  const [busy, setBusy] = useState(false);
  const start = (format: "csv" | "json") => {
    const fileName = exportFileName(statement.span.index, format, new Date());
    setBusy(true);
    onState({ phase: "exporting", fileName, path: null, error: null, opening: false });
    dsqlRunCommands(ipc)
      .exportResult({ resultId: summary.resultId, format, filename: fileName })
      .then(
        (path) => onState({ phase: "done", fileName, path, error: null, opening: false }),
        (error: unknown) => onState({ phase: "failed", fileName, path: null, error: commandErrorMessage(error, "Export failed."), opening: false }),
      )
      .finally(() => setBusy(false));
  };
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          aria-label="Export result"
          title="Export the whole result"
          disabled={busy || !statement.result?.complete}
          className="rounded border px-2 py-0.5 text-xs disabled:opacity-50"
        >
          ⤓
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="z-50 rounded border bg-white p-1 text-sm shadow dark:bg-neutral-900">
          <DropdownMenu.Item className="cursor-pointer px-2 py-1" onSelect={() => start("json")}>
            JSON (.json)
          </DropdownMenu.Item>
          <DropdownMenu.Item className="cursor-pointer px-2 py-1" onSelect={() => start("csv")}>
            CSV (.csv)
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function ExportFooter({ state, onState }: { state: ExportState; onState: (s: ExportState) => void }) {
  const ipc = useIpc();
  const open = async () => {
    if (!state.path) return;
    onState({ ...state, opening: true });
    try {
      const folder = await ipc.invoke("plugin:path|dirname", { path: state.path });
      await ipc.invoke("plugin:opener|open_path", { path: folder });
    } catch (error) {
      console.error("Unable to open the export folder", error);
    }
    onState({ ...state, opening: false });
  };
  const title = state.phase === "exporting" ? "Exporting results…" : state.phase === "done" ? "Export complete" : "Export failed";
  return (
    <div data-testid="dsql-export-footer" className="flex items-center gap-2 border-t px-3 py-1 text-xs">
      <span className="font-medium">{title}</span>
      <span>{state.fileName}</span>
      {state.error && <span className="text-red-700">{state.error}</span>}
      {state.phase === "done" && (
        <button type="button" className="ml-auto rounded border px-2 py-0.5" disabled={state.opening} onClick={() => void open()}>
          {state.opening ? "Opening…" : "Open folder"}
        </button>
      )}
    </div>
  );
}

function MessagesBody({ tabId, script }: { tabId: string; script: string | null }) {
  const store = useDsqlTabStore();
  const state = useDsqlTabState(tabId);
  const { run } = state;
  const busy = state.starting || run?.state === "running";
  const statements = run?.statements ?? [];
  const report = hasMessages(state);
  const rows = useMemo(() => messageRows(statements, report), [statements, report]);
  const rowKey = useCallback((index: number) => messageRowKey(rows[index]!), [rows]);
  const context = (index: number | null) => ({ statementIndex: index, statementCount: statements.length, script });
  // A statement's own line starts with its number; its notices, the notices
  // not kept and its error follow under it.
  const renderRow = (index: number) => {
    const row = rows[index]!;
    const s = row.statement;
    switch (row.kind) {
      case "statement":
        return (
          <div role="listitem" className={`pt-1 ${index > 0 ? "border-t" : ""}`} data-message-row="statement">
            <span className="mr-2 font-mono">{s.span.index + 1}</span>
            <span className="mr-2 font-medium">{commandWord(s)}</span>
            {report && <span className="mr-2 text-neutral-500">{spanText(s.span)}</span>}
            <span>{outcomeParts(s).join(" · ")}</span>
          </div>
        );
      case "notice":
        return (
          <div className="whitespace-pre-wrap break-words text-xs" data-message-row="notice">
            {noticeText(row.notice)}
          </div>
        );
      case "omitted":
        return (
          <div className="text-xs italic text-neutral-500" data-message-row="omitted">
            {omittedText(row)}
          </div>
        );
      case "error":
        return (
          <div data-message-row="error" className="pb-1">
            <ErrorExplanation error={s.error!} context={context(s.span.index)} onRunAgain={() => void store.runAgain(tabId)} runAgainDisabled={busy} />
          </div>
        );
    }
  };
  return (
    <div className="flex h-full min-h-0 flex-col p-2 text-sm" data-testid="dsql-messages">
      {state.runError && (
        <div role="alert" className="m-2 text-red-700">
          {state.runError}
        </div>
      )}
      {run?.error && <ErrorExplanation error={run.error} context={context(null)} onRunAgain={() => void store.runAgain(tabId)} runAgainDisabled={busy} />}
      {!run && state.starting && <div className="text-neutral-500">Starting…</div>}
      <VirtualList
        className="min-h-0 flex-1 overflow-auto"
        role="list"
        aria-label="Messages"
        data-testid="dsql-message-rows"
        count={rows.length}
        rowKey={rowKey}
        renderRow={renderRow}
      />
    </div>
  );
}

// Results of the tab's current run: one tab per statement with a result or
// an error, Messages when there is something to report, and the selected
// statement's job line, sort error, error explanation and rows.
export function ResultsPanel({ tabId, script }: { tabId: string; script: string | null }) {
  const store = useDsqlTabStore();
  const state = useDsqlTabState(tabId);
  const { run } = state;
  const key = selectedKey(state);
  const selected = selectedStatement(state);
  const [exportState, setExportState] = useState<ExportState | null>(null);
  useEffect(() => setExportState(null), [run?.runId, key]);
  // The grid's code loads with the console, not once a result's first rows
  // are already waiting for it.
  useEffect(() => preloadDataGrid(), []);
  if (!run && !state.starting && !state.runError) {
    return <div className="p-4 text-sm text-neutral-500">Run a statement to see its results.</div>;
  }
  const statements = run?.statements ?? [];
  const tabs = statements.filter(hasResultsTab);
  const count = messageCount(state);
  const messages = hasMessages(state);
  const busy = state.starting || run?.state === "running";
  const shownSummary = selected?.result ? (state.sortedResults[selected.span.index]?.summary ?? selected.result) : null;
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="dsql-results">
      <div role="tablist" className="flex items-center gap-1 border-b px-2 py-1 text-xs">
        {tabs.map((s) => (
          <button
            key={s.span.index}
            type="button"
            role="tab"
            aria-selected={key === statementKey(s.span.index)}
            className={`rounded px-2 py-0.5 ${key === statementKey(s.span.index) ? "bg-neutral-200 dark:bg-neutral-700" : ""}`}
            onClick={() => store.selectResult(tabId, statementKey(s.span.index))}
          >
            {tabLabelParts(s).join(" · ")}
          </button>
        ))}
        {messages && (
          <button
            type="button"
            role="tab"
            aria-selected={key === MESSAGES}
            className={`rounded px-2 py-0.5 ${key === MESSAGES ? "bg-neutral-200 dark:bg-neutral-700" : ""}`}
            onClick={() => store.selectResult(tabId, MESSAGES)}
          >
            Messages
            {count > 0 && (
              <>
                {" "}
                <span className="rounded bg-red-600 px-1 text-white">{count}</span>
              </>
            )}
          </button>
        )}
        <span className="ml-auto text-neutral-500" data-testid="dsql-summary">
          {summaryParts(state, selected).join(" · ")}
        </span>
        {selected && shownSummary && <ExportMenu statement={selected} summary={shownSummary} onState={setExportState} />}
      </div>
      <div className={`min-h-0 flex-1 ${selected ? "overflow-auto" : ""}`}>
        {selected ? (
          <>
            <JobLineView statement={selected} tabId={tabId} />
            {state.sortErrors[selected.span.index] && (
              <div role="alert" className="m-2 text-sm text-red-700">
                {state.sortErrors[selected.span.index]}
              </div>
            )}
            {selected.error && (
              <ErrorExplanation
                error={selected.error}
                context={{ statementIndex: selected.span.index, statementCount: statements.length, script }}
                onRunAgain={() => void store.runAgain(tabId)}
                runAgainDisabled={busy}
              />
            )}
            {selected.result && <StatementRows tabId={tabId} statement={selected} />}
          </>
        ) : (
          <MessagesBody tabId={tabId} script={script} />
        )}
      </div>
      {exportState && <ExportFooter state={exportState} onState={setExportState} />}
    </div>
  );
}
