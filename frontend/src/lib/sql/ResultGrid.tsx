import { GridCellKind, type GridCell } from "@glideapps/glide-data-grid";
import type { Table } from "apache-arrow";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, type ReactNode } from "react";

import { DataGrid, type DataGridColumn, type RowMenuArgs } from "../grid";
import { markedCell, nullCell } from "../grid/markedCell";
import type { SortDirection } from "../grid/sort";

import { arrowCellReaders } from "./arrow";
import { cellText, uniqueColumnNames, UnreadableValue } from "./results";
import { WindowedRowCache, type FetchWindow } from "./WindowedRowCache";

export interface WindowedSource {
  rowCount: number;
  complete: boolean;
  fetchWindow: FetchWindow;
  windowSize?: number;
  maxCachedWindows?: number;
  overscanRows?: number;
}

export interface ResultSort {
  column: string;
  columnIndex: number;
  direction: SortDirection;
}

export interface FormattedCell {
  text: string;
  align?: "left" | "center" | "right";
}

export interface ResultGridProps {
  columns: readonly string[];
  rows?: readonly unknown[];
  arrowTable?: Table | null;
  // The result's rows while `arrowTable` holds only the first of them: the
  // others show as loading until the whole table comes.
  rowCount?: number;
  windowedSource?: WindowedSource;
  selectionScope?: string;
  enableSelection?: boolean;
  enableInspector?: boolean;
  sortable?: boolean;
  onSortChange?: (sort: ResultSort) => void;
  // The order the rows are in, when the owner keeps it (its sorted copy).
  sort?: { columnIndex: number; direction: SortDirection } | null;
  formatCell?: (value: unknown, columnIndex: number) => FormattedCell;
  getInspectorData?: (row: unknown, index: number) => unknown;
  renderContextMenu?: (args: RowMenuArgs) => ReactNode;
}

export const RESULT_COLUMN_WIDTH = 200;
// Marked (performance.mark) when the canvas first draws a loaded cell of a
// result's first row: the moment its first rows are on screen.
export const FIRST_ROW_DRAWN_MARK = "corvabel:result-first-row-drawn";
export const RESULT_ROW_HEIGHT = 40;

// Reads one cell: a value, or the state of a window still on its way.
type CellValue = { kind: "value"; value: unknown } | { kind: "loading" } | { kind: "failed"; message: string };

// SQL result rows, read-only, in the data grid: all in memory, from an Arrow
// table, or through a windowed cache of a larger result. Drawn again only
// when its props change: the grid's own row table settles only while they
// stand still.
export const ResultGrid = memo(function ResultGrid(props: ResultGridProps) {
  const { columns, rows, arrowTable, windowedSource, formatCell } = props;
  const [version, bump] = useReducer((n: number) => n + 1, 0);

  const readers = useMemo(() => (arrowTable ? arrowCellReaders(arrowTable) : null), [arrowTable]);
  const fetchWindow = windowedSource?.fetchWindow;
  const windowSize = windowedSource?.windowSize;
  const maxCachedWindows = windowedSource?.maxCachedWindows;
  const overscanRows = windowedSource?.overscanRows;
  const initialCount = useRef(windowedSource?.rowCount ?? 0);
  initialCount.current = windowedSource?.rowCount ?? 0;

  // A new fetch function, window size or limit starts a fresh cache.
  // The rows at the top are asked for at once, while the canvas grid below
  // is still being built: that takes longer than the read.
  const cache = useMemo(() => {
    if (!fetchWindow) return null;
    const created = new WindowedRowCache({
      fetchWindow,
      rowCount: initialCount.current,
      ...(windowSize !== undefined ? { windowSize } : {}),
      ...(maxCachedWindows !== undefined ? { maxCachedWindows } : {}),
      ...(overscanRows !== undefined ? { overscanRows } : {}),
      onChange: bump,
    });
    void created.setRowCount(initialCount.current);
    return created;
  }, [fetchWindow, windowSize, maxCachedWindows, overscanRows]);
  useEffect(() => () => cache?.dispose(), [cache]);

  // Before the browser paints: a result's first rows are asked for in the
  // same turn as the update that counted them, not a frame later.
  const windowedCount = windowedSource?.rowCount;
  useLayoutEffect(() => {
    if (cache && windowedCount !== undefined) void cache.setRowCount(windowedCount);
  }, [cache, windowedCount]);

  const rowCount = cache ? (windowedCount ?? 0) : arrowTable ? Math.max(arrowTable.numRows, props.rowCount ?? 0) : (rows?.length ?? 0);
  const keys = useMemo(() => uniqueColumnNames(columns), [columns]);

  const readCell = useCallback(
    (column: number, row: number): CellValue => {
      if (cache) {
        const state = cache.getRow(row);
        if (state.state === "loading") return { kind: "loading" };
        if (state.state === "failed") return { kind: "failed", message: state.message };
        const data = state.row;
        return { kind: "value", value: Array.isArray(data) ? data[column] : (data as Record<string, unknown>)?.[columns[column]!] };
      }
      if (readers) {
        if (row >= arrowTable!.numRows) return { kind: "loading" };
        return { kind: "value", value: readers[column]?.(row) };
      }
      const data = rows?.[row];
      return { kind: "value", value: Array.isArray(data) ? data[column] : (data as Record<string, unknown> | undefined)?.[columns[column]!] };
    },
    // `version` changes when a window arrives.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [cache, readers, arrowTable, rows, columns, version],
  );

  // The result whose first row has been drawn. The canvas redraws in the
  // same commit that hands it a new cell reader, while the grid's row table
  // reads cells only once its input stood still for 200 ms: the first read of
  // a loaded first-row cell is the draw that puts it on screen.
  const source = cache ?? arrowTable ?? rows;
  const firstRowDrawnFor = useRef<unknown>(null);

  const getCellContent = useCallback(
    (column: number, row: number): GridCell => {
      const cell = readCell(column, row);
      if (cell.kind === "loading") return { kind: GridCellKind.Loading, allowOverlay: false };
      if (cell.kind === "failed") {
        return { kind: GridCellKind.Text, data: "Failed to load rows", displayData: "Failed to load rows", allowOverlay: false, readonly: true };
      }
      if (row === 0 && firstRowDrawnFor.current !== source) {
        firstRowDrawnFor.current = source;
        // Only the latest result's mark is kept.
        performance.clearMarks(FIRST_ROW_DRAWN_MARK);
        performance.mark(FIRST_ROW_DRAWN_MARK);
      }
      if (cell.value instanceof UnreadableValue) return markedCell(cell.value.reason);
      const formatted = formatCell ? formatCell(cell.value, column) : { text: cellText(cell.value) };
      if (cell.value === null) return nullCell(formatted.text);
      return {
        kind: GridCellKind.Text,
        data: formatted.text,
        displayData: formatted.text,
        allowOverlay: true,
        readonly: true,
        ...(formatted.align ? { contentAlign: formatted.align } : {}),
      };
    },
    [readCell, formatCell, source],
  );

  const getRowData = useCallback(
    (row: number): unknown => {
      const record: Record<string, unknown> = {};
      for (let column = 0; column < columns.length; column += 1) {
        const cell = readCell(column, row);
        record[keys[column]!] = cell.kind === "value" ? cell.value : null;
      }
      return record;
    },
    [readCell, columns.length, keys],
  );

  const gridColumns = useMemo<DataGridColumn[]>(
    () =>
      columns.map((name, index) => ({
        id: `${name}-${index}`,
        title: name,
        width: RESULT_COLUMN_WIDTH,
        grow: 1,
        hasMenu: Boolean(props.sortable),
      })),
    [columns, props.sortable],
  );

  const { onSortChange, sort: ownerSort } = props;
  const remoteSort = Boolean(onSortChange) || Boolean(cache);
  const sortedColumnId = ownerSort ? gridColumns[ownerSort.columnIndex]?.id : undefined;
  const sortedDirection = ownerSort?.direction;
  const ownsSort = ownerSort !== undefined;
  const sorting = useMemo(() => {
    if (!props.sortable) return undefined;
    return {
      mode: remoteSort ? ("remote" as const) : ("client" as const),
      resetKey: props.selectionScope ?? "",
      ...(ownsSort
        ? { current: sortedColumnId !== undefined && sortedDirection ? { columnId: sortedColumnId, direction: sortedDirection } : null }
        : {}),
      onSortChange: ({ columnId, direction }: { columnId: string; direction: SortDirection }) => {
        const columnIndex = gridColumns.findIndex((c) => c.id === columnId);
        if (columnIndex < 0) return;
        onSortChange?.({ column: columns[columnIndex]!, columnIndex, direction });
      },
    };
  }, [props.sortable, props.selectionScope, remoteSort, gridColumns, columns, onSortChange, ownsSort, sortedColumnId, sortedDirection]);

  const onVisibleRowsChange = useCallback(
    ({ start, end }: { start: number; end: number }) => {
      if (cache) void cache.setVisibleRange(start, end);
    },
    [cache],
  );

  if (columns.length === 0) {
    return <div className="p-4 text-sm text-neutral-500">No columns returned.</div>;
  }

  const { getInspectorData, renderContextMenu } = props;
  return (
    <DataGrid
      columns={gridColumns}
      rowCount={rowCount}
      getCellContent={getCellContent}
      getRowData={getRowData}
      rowHeight={RESULT_ROW_HEIGHT}
      rowMarkers="number"
      {...(sorting ? { sorting } : {})}
      {...(props.enableSelection
        ? { selection: { enabled: true, ...(props.selectionScope !== undefined ? { scopeKey: props.selectionScope } : {}), clearSelectionOnScopeChange: true } }
        : {})}
      {...(props.enableInspector
        ? { inspector: { enabled: true, ...(getInspectorData ? { getData: (row: unknown, _id: string, index: number) => getInspectorData(row, index) } : {}) } }
        : {})}
      {...(renderContextMenu ? { contextMenu: { render: renderContextMenu } } : {})}
      onVisibleRowsChange={onVisibleRowsChange}
    />
  );
});

export default ResultGrid;
