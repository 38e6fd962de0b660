import { DropdownMenu } from "radix-ui";
import { QueryClientContext } from "@tanstack/react-query";
import { memo, useCallback, useContext, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";

import { ActivityDetails, jsonText } from "./ActivityDetails";
import { useAwsCallLedger } from "./AwsCallLedgerProvider";
import { useConsole } from "./ConsoleProvider";
import { describeActivity, isQueryLine, isSqlLine, logParams, type ActivityDescription, type SchemaLookup } from "./describe";
import type { TableSchema } from "../lib/ipc/types/tables";
import { activityExportText, activityFileName, exportJson, exportRow } from "./exportForm";
import { mergeActivity, pageOperation } from "./merge";
import type { ActivityRow, GroupFilter, LogLine, ScopeMode } from "./types";
import { nonBlank } from "./values";

export interface ActivityConsoleProps {
  groupFilters?: GroupFilter[] | undefined;
  height?: number | string | undefined;
  types?: string[] | undefined;
  showToolbar?: boolean | undefined;
  activeTabId?: string | null | undefined;
  scopeMode?: ScopeMode | undefined;
  onRetryDynamoQuery?: ((log: LogLine) => void) | undefined;
  onRetrySqlQuery?: ((log: LogLine) => void) | undefined;
}

const keyOf = (id: string, open: boolean) => (open ? `open:${id}` : id);

// Rows are drawn only where the list is scrolled to: each row is measured
// once drawn; rows never drawn count with this estimate.
const ESTIMATED_ROW_HEIGHT = 44;
const OVERSCAN_PX = 400;

function copyText(text: string) {
  // Copy failures are not reported.
  navigator.clipboard?.writeText(text).catch(() => {});
}

// Saves `text` through the web view's download of a temporary object URL.
export function downloadJson(text: string, name: string) {
  try {
    const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.rel = "noopener";
    document.body.append(link);
    link.click();
    link.remove();
    // The download reads the object while it starts; it is released later.
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  } catch {
    // Download failures are not reported.
  }
}

function LevelIcon({ level }: { level: string }) {
  const symbol = level === "error" ? "⨯" : level === "warning" ? "!" : level === "debug" ? "·" : "i";
  const tone =
    level === "error"
      ? "text-red-600 dark:text-red-400"
      : level === "warning"
        ? "text-amber-600 dark:text-amber-400"
        : "opacity-60";
  return (
    <span className={`inline-block w-3 text-center font-bold ${tone}`} role="img" aria-label={level} title={level}>
      {symbol}
    </span>
  );
}

function Metadata({ items }: { items: ActivityDescription["metadata"] }) {
  const parts: ReactNode[] = [];
  items.forEach((item, i) => {
    if (i > 0) parts.push(<span key={`sep${i}`} className="px-1 opacity-40">|</span>);
    parts.push(
      <span key={`${item.key}${i}`} className={item.strong ? "font-semibold" : ""}>
        {item.label && <span className="opacity-50">{item.label} </span>}
        {item.value}
      </span>,
    );
  });
  return <span className="truncate">{parts}</span>;
}

interface RowProps {
  row: ActivityRow;
  index: number;
  open: boolean;
  showTimestamps: boolean;
  top: number;
  onToggle: (id: string) => void;
  onMeasure: (id: string, open: boolean, height: number) => void;
  onRetryDynamoQuery: ((log: LogLine) => void) | undefined;
  onRetrySqlQuery: ((log: LogLine) => void) | undefined;
}

function RowActions({ row, onRetryDynamoQuery, onRetrySqlQuery }: Pick<RowProps, "row" | "onRetryDynamoQuery" | "onRetrySqlQuery">) {
  const log = row.kind === "awsCall" ? null : row.log;
  const buttons: ReactNode[] = [];
  const stop = (action: () => void) => (event: React.MouseEvent) => {
    event.stopPropagation();
    action();
  };
  const buttonClass = "rounded border px-1 text-[11px] hover:bg-neutral-100 dark:hover:bg-neutral-800";
  if (log && onRetryDynamoQuery && isQueryLine(log)) {
    buttons.push(
      <button key="run" type="button" aria-label="Retry query" className={buttonClass} onClick={stop(() => onRetryDynamoQuery(log))}>
        Run
      </button>,
    );
  }
  if (log && onRetrySqlQuery && log.operationType === "sqlQuery" && nonBlank(log.details.sql) && log.group.sourceType !== "dsql") {
    buttons.push(
      <button key="run-sql" type="button" aria-label="Retry SQL query" className={buttonClass} onClick={stop(() => onRetrySqlQuery(log))}>
        Run
      </button>,
    );
  }
  if (log && isSqlLine(log)) {
    buttons.push(
      <button key="copy" type="button" className={buttonClass} onClick={stop(() => copyText(String(log.details.sql ?? "")))}>
        Copy SQL
      </button>,
    );
  } else if (log && pageOperation(log) !== null && logParams(log) !== null) {
    buttons.push(
      <button key="copy" type="button" className={buttonClass} onClick={stop(() => copyText(jsonText(log.details.params)))}>
        Copy params
      </button>,
    );
  } else {
    buttons.push(
      <button key="copy" type="button" className={buttonClass} onClick={stop(() => copyText(exportJson(exportRow(row))))}>
        Copy activity
      </button>,
    );
  }
  return <span className="ml-auto flex shrink-0 gap-1">{buttons}</span>;
}

// The key schemas the table tabs loaded (any profile's: the keys are the
// table's), so a query line names the keys it read.
function useLoadedSchemas(): SchemaLookup | undefined {
  const client = useContext(QueryClientContext);
  return useMemo(
    () =>
      client
        ? (tableArn: string) =>
            client
              .getQueriesData<TableSchema>({ queryKey: ["table-schema", tableArn] })
              .map(([, schema]) => schema)
              .find((schema): schema is TableSchema => schema !== undefined && schema !== null) ?? null
        : undefined,
    [client],
  );
}

// Redrawn only when its own props change (a scroll leaves most rows as they are).
const ConsoleRow = memo(function ConsoleRow(props: RowProps) {
  const { row, index, open, showTimestamps, top, onToggle, onMeasure } = props;
  const ref = useRef<HTMLDivElement | null>(null);
  const schemaOf = useLoadedSchemas();
  const description = useMemo(() => describeActivity(row, showTimestamps, schemaOf), [row, showTimestamps, schemaOf]);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    onMeasure(row.id, open, element.offsetHeight);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => onMeasure(row.id, open, element.offsetHeight));
    observer.observe(element);
    return () => observer.disconnect();
  }, [row.id, open, onMeasure]);
  const error = description.level === "error";
  const style: CSSProperties = { position: "absolute", top, left: 0, right: 0 };
  return (
    <div
      ref={ref}
      style={style}
      role="listitem"
      data-testid="activity-row"
      data-row-id={row.id}
      data-level={description.level}
      className={
        "cursor-pointer border-l-2 px-2 py-1 text-xs " +
        (error ? "border-red-500 " : "border-transparent ") +
        (index % 2 === 1 ? "bg-neutral-50 dark:bg-neutral-900" : "")
      }
      onClick={() => onToggle(row.id)}
    >
      <div className="flex min-w-0 items-center gap-1">
        <span className="w-3 font-mono opacity-60" aria-hidden>
          {open ? "v" : ">"}
        </span>
        <LevelIcon level={description.level} />
        <span className="shrink-0 rounded bg-neutral-200 px-1 text-[10px] font-semibold dark:bg-neutral-700" data-testid="activity-tag">
          {description.tag}
        </span>
        <span
          className={description.headlineStyle === "sql" ? "line-clamp-2 min-w-0 font-mono break-all" : "min-w-0 truncate"}
          data-testid="activity-headline"
        >
          {description.headline}
        </span>
        <RowActions row={row} onRetryDynamoQuery={props.onRetryDynamoQuery} onRetrySqlQuery={props.onRetrySqlQuery} />
      </div>
      <div className="flex min-w-0 gap-2 pl-4 text-[11px]">
        {description.cause && (
          <span className="max-w-[50%] shrink-0 truncate text-red-600 dark:text-red-400" data-testid="activity-cause">
            {description.cause}
          </span>
        )}
        <Metadata items={description.metadata} />
      </div>
      {open && (
        <div onClick={(event) => event.stopPropagation()} className="cursor-text select-text">
          <ActivityDetails row={row} />
        </div>
      )}
    </div>
  );
});

// The first index whose row ends below `y`.
function firstVisible(offsets: Float64Array, heights: Float64Array, y: number): number {
  let lo = 0;
  let hi = heights.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid]! + heights[mid]! <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The activity list: the toolbar and the rows, newest first, drawn virtually.
export function ActivityConsole({
  groupFilters,
  height = 200,
  types,
  showToolbar = true,
  activeTabId = null,
  scopeMode = "default",
  onRetryDynamoQuery,
  onRetrySqlQuery,
}: ActivityConsoleProps) {
  const { records, clearRecords } = useAwsCallLedger();
  const { logs, filter, setFilter, clearLogs } = useConsole();
  const [showTimestamps, setShowTimestamps] = useState(true);
  const [openIds, setOpenIds] = useState<ReadonlySet<string>>(new Set());
  const [scrollTop, setScrollTop] = useState(0);
  const scrollTopRef = useRef(0);
  const [viewport, setViewport] = useState(600);
  const [measureVersion, setMeasureVersion] = useState(0);
  // Heights of rows that differ from the typical closed row's, which is
  // learnt from the first row drawn: most rows then cost no redraw.
  const measured = useRef(new Map<string, number>());
  const typicalHeight = useRef<number | null>(null);
  const scroller = useRef<HTMLDivElement | null>(null);

  const rows = useMemo(
    () => mergeActivity({ logs, awsCalls: records, groupFilters, operationTypes: types, activeTabId, scopeMode, search: filter }),
    [logs, records, groupFilters, types, activeTabId, scopeMode, filter],
  );

  const onMeasure = useCallback((id: string, open: boolean, h: number) => {
    if (h <= 0) return;
    if (!open && typicalHeight.current === null) {
      typicalHeight.current = h;
      setMeasureVersion((n) => n + 1);
      return;
    }
    // Keyed by openness: a row closed again takes its closed height.
    const key = keyOf(id, open);
    const known = measured.current.get(key) ?? (open ? undefined : typicalHeight.current);
    if (known === h) return;
    if (!open && h === typicalHeight.current) measured.current.delete(key);
    else measured.current.set(key, h);
    setMeasureVersion((n) => n + 1);
  }, []);

  // Offsets of every row from the known heights; a measurement changes them
  // without changing the rows.
  const { offsets, heights, total } = useMemo(() => {
    const closed = typicalHeight.current ?? ESTIMATED_ROW_HEIGHT;
    const h = new Float64Array(rows.length);
    const o = new Float64Array(rows.length);
    const anyMeasured = measured.current.size > 0;
    let y = 0;
    for (let i = 0; i < rows.length; i++) {
      const id = rows[i]!.id;
      const open = openIds.size > 0 && openIds.has(id);
      h[i] = (anyMeasured ? measured.current.get(keyOf(id, open)) : undefined) ?? (open ? closed * 4 : closed);
      o[i] = y;
      y += h[i]!;
    }
    return { offsets: o, heights: h, total: y };
    // measureVersion: the measured heights changed.
  }, [rows, openIds, measureVersion]);

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const update = () => setViewport(element.clientHeight || 600);
    update();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const from = firstVisible(offsets, heights, Math.max(0, scrollTop - OVERSCAN_PX));
  let to = from;
  while (to < rows.length && offsets[to]! < scrollTop + viewport + OVERSCAN_PX) to++;

  const onToggle = useCallback((id: string) => {
    setOpenIds((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);

  const download = () => downloadJson(activityExportText(rows), activityFileName(new Date()));

  const clear = () => {
    if (scopeMode === "active-tab-only") {
      if (activeTabId) clearRecords({ tabId: activeTabId });
      return;
    }
    const filters = groupFilters ?? [];
    clearLogs(filters.length === 1 ? filters[0] : null);
    const tableArn = filters.find((f) => f.type === "table");
    const resource = tableArn?.type === "table" ? tableArn.arn : null;
    if (activeTabId || resource) clearRecords({ tabId: activeTabId ?? null, resource });
    else clearRecords();
  };

  const menuItem =
    "cursor-default rounded px-2 py-1 text-sm outline-none data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800";
  return (
    // Logged SQL and code read as typed: the monospace face draws no ligatures ("<=" stays two signs).
    <div className="flex min-h-0 flex-col" style={{ height, fontVariantLigatures: "none" }} data-testid="activity-console">
      {showToolbar && (
        <div className="flex items-center gap-1 border-b px-2 py-1">
          <input
            value={filter}
            onChange={(event) => setFilter(event.target.value)}
            placeholder="Filter..."
            aria-label="Filter activity"
            className="min-w-0 flex-1 rounded border bg-transparent px-1 text-xs"
          />
          <button type="button" className="rounded px-1 text-xs" onClick={clear}>
            Clear
          </button>
          <DropdownMenu.Root>
            <DropdownMenu.Trigger aria-label="Activity options" className="rounded px-1 text-xs">
              ⋯
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content align="end" className="z-50 rounded border bg-white p-1 shadow dark:bg-neutral-900 dark:text-neutral-100">
                <DropdownMenu.Item className={menuItem} onSelect={() => setShowTimestamps((shown) => !shown)}>
                  {showTimestamps ? "Hide" : "Show"} Timestamps
                </DropdownMenu.Item>
                <DropdownMenu.Item className={menuItem} onSelect={download}>
                  Download Activity
                </DropdownMenu.Item>
                <DropdownMenu.Item className={menuItem} onSelect={clear}>
                  Clear Activity
                </DropdownMenu.Item>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        </div>
      )}
      <div
        ref={scroller}
        className="relative min-h-0 flex-1 overflow-auto"
        onScroll={(event) => {
          // The drawn rows reach OVERSCAN_PX beyond the view: redraw only
          // when the view has moved half of that.
          const top = event.currentTarget.scrollTop;
          if (Math.abs(top - scrollTopRef.current) >= OVERSCAN_PX / 2 || top === 0) {
            scrollTopRef.current = top;
            setScrollTop(top);
          }
        }}
        role="list"
        aria-label="Activity"
        data-testid="activity-scroller"
      >
        {rows.length === 0 ? (
          <p className="p-2 text-xs opacity-70">No activity to display</p>
        ) : (
          <div style={{ height: total, position: "relative" }}>
            {rows.slice(from, to).map((row, i) => (
              <ConsoleRow
                key={row.id}
                row={row}
                index={from + i}
                open={openIds.has(row.id)}
                showTimestamps={showTimestamps}
                top={offsets[from + i]!}
                onToggle={onToggle}
                onMeasure={onMeasure}
                onRetryDynamoQuery={onRetryDynamoQuery}
                onRetrySqlQuery={onRetrySqlQuery}
              />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
