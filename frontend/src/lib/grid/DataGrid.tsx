import "@glideapps/glide-data-grid/dist/index.css";

import {
  CompactSelection,
  DataEditor,
  getMiddleCenterBias,
  GridCellKind,
  type CellClickedEventArgs,
  type DataEditorRef,
  type DrawCellCallback,
  type EditableGridCell,
  type GridCell,
  type GridColumn,
  type GridSelection,
  type Item,
  type Rectangle,
  type Theme,
} from "@glideapps/glide-data-grid";
import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";

import { useOptionalMenuShortcuts } from "../menu/MenuShortcutProvider";
import { useRowHeight } from "./rowHeight";
import { useOptionalSecondarySidebar } from "../tabs/SecondarySidebarProvider";
import { beginCellDrawing, drawCellLine, errorReason, MARKED_CELL_COLOUR, markedCellText, NULL_PLACEHOLDER, outlineNullPlaceholder } from "./cellText";
import { MARKER_FONT, markerColumnWidth, resolveColumns, type ResolvedColumn } from "./columns";
import { allRowsFit, createEndReachedGate, nearEnd } from "./endReached";
import { createRowIdentity } from "./rowIdentity";
import { isNullCell, markedCell } from "./markedCell";
import { displayRowsOf, gridOwnsSelectAll, menuTarget, pruneIds, selectionFromGrid, toggleId } from "./selection";
import { clientOrder, IDENTITY_ORDER, type RowOrder, type SortDirection, type SortState } from "./sort";
import { readPageColours, tintOver, type GridColours } from "./theme";
import type { DataGridProps, MenuBounds } from "./types";

const HEADER_HEIGHT = 36;
const EMPTY_SELECTION: GridSelection = { columns: CompactSelection.empty(), rows: CompactSelection.empty() };
// What a cell outside the rows or columns reads as: the canvas may still ask
// for the range it showed before the rows shrank (a new query, another mode).
const EMPTY_CELL: GridCell = { kind: GridCellKind.Text, data: "", displayData: "", allowOverlay: false, readonly: true };

// The text a cell sorts by: what copying it would give.
function cellText(cell: GridCell): string {
  const copy = (cell as { copyData?: unknown }).copyData;
  if (typeof copy === "string") return copy;
  const display = (cell as { displayData?: unknown }).displayData;
  if (typeof display === "string") return display;
  const data = (cell as { data?: unknown }).data;
  return typeof data === "string" || typeof data === "number" ? String(data) : "";
}

// Every cell's drawing passes here. Text cells are drawn on one line, whole
// or cut with "…" at the end (the component's own text drawing cuts long
// text at either end without a mark, and right-aligned text loses its
// start); a cell whose drawing fails shows why instead of breaking the grid.
const drawCell: DrawCellCallback = (args, drawContent) => {
  const { ctx, cell, rect } = args;
  // The component hands its realised theme, with the fonts spelt out.
  const theme = args.theme as Theme & { baseFontFull: string };
  let saved = false;
  try {
    if (cell.kind !== GridCellKind.Text || cell.allowWrapping === true) {
      drawContent();
      return;
    }
    ctx.save();
    saved = true;
    if (isNullCell(cell)) {
      beginCellDrawing(ctx, rect, `italic ${theme.baseFontFull}`, theme.textLight);
      const drawn = drawCellLine(ctx, rect, theme.cellHorizontalPadding, NULL_PLACEHOLDER, "left", rect.y + rect.height / 2);
      outlineNullPlaceholder(ctx, drawn, rect, theme.textLight);
      ctx.restore();
      ctx.restore();
      return;
    }
    ctx.fillStyle = theme.textDark;
    drawCellLine(ctx, rect, theme.cellHorizontalPadding, cell.displayData, cell.contentAlign ?? "left", rect.y + rect.height / 2 + getMiddleCenterBias(ctx, theme.baseFontFull));
    ctx.restore();
  } catch (error) {
    if (saved) ctx.restore();
    beginCellDrawing(ctx, rect, theme.baseFontFull, MARKED_CELL_COLOUR);
    drawCellLine(ctx, rect, theme.cellHorizontalPadding, markedCellText(errorReason(error)), "left", rect.y + rect.height / 2);
    ctx.restore();
  }
};

function rowsSelection(rows: readonly number[]): CompactSelection {
  let selection = CompactSelection.empty();
  for (const row of rows) selection = selection.add(row);
  return selection;
}

function sameIds(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((id, i) => id === b[i]);
}

// Follows the page's theme class and the web fonts: both change what the
// canvas must draw with.
function usePageColours(): GridColours {
  const [colours, setColours] = useState(readPageColours);
  useEffect(() => {
    const update = () => setColours(readPageColours());
    const observer = new MutationObserver(update);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class", "style"] });
    const fonts = (document as { fonts?: FontFaceSet }).fonts;
    fonts?.addEventListener?.("loadingdone", update);
    void fonts?.ready?.then(update);
    return () => {
      observer.disconnect();
      fonts?.removeEventListener?.("loadingdone", update);
    };
  }, []);
  return colours;
}

interface RowMenuState {
  bounds: MenuBounds;
  rowId: string;
  rowIndex: number;
  row: unknown;
  selectedRowIds: string[];
  selectedRows: unknown[];
}

export default function DataGrid(props: DataGridProps) {
  const {
    columns: columnsIn,
    rowCount,
    getCellContent,
    getRowId,
    getRowIndex,
    getRowData,
    getRowState,
    inspector,
    selection: selectionProps,
    sorting,
    contextMenu,
    onRowClick,
    onCellEdited,
    rowHeight: designedRowHeight = 40,
    freezeColumns,
    customRenderers,
    headerIcons,
    hasMoreRows = false,
    isLoadingMore = false,
    loadedPageCount = 0,
    onEndReached,
    endReachedThreshold = 20,
    onVisibleRowsChange,
  } = props;
  const selectionEnabled = selectionProps?.enabled ?? true;
  // A value the screen cannot turn into a cell shows why, in its place: a
  // throw while the canvas draws (or sorts, or copies) would reach the
  // window's error screen.
  const safeCellContent = useCallback(
    (column: number, row: number): GridCell => {
      try {
        return getCellContent(column, row);
      } catch (error) {
        return markedCell(errorReason(error));
      }
    },
    [getCellContent],
  );
  // The user's row height wins over the one the screen was designed with.
  const rowHeight = useRowHeight(designedRowHeight);
  const rootRef = useRef<HTMLDivElement>(null);
  const editorRef = useRef<DataEditorRef>(null);
  const colours = usePageColours();

  // Columns and their remembered widths.
  const [widths, setWidths] = useState<ReadonlyMap<string, number>>(new Map());
  const [sort, setSort] = useState<SortState | null>(null);
  // A new read (another query, scan or mode) starts unsorted: an order
  // chosen for other rows would hide how the new ones came back.
  const sortResetKey = props.sorting?.resetKey;
  const [sortedFor, setSortedFor] = useState(sortResetKey);
  if (sortedFor !== sortResetKey) {
    setSortedFor(sortResetKey);
    setSort(null);
  }
  const ownerSort = props.sorting?.current;
  const shownSort = ownerSort !== undefined ? ownerSort : sort;
  const columns: ResolvedColumn[] = useMemo(
    () => resolveColumns(columnsIn, widths, shownSort, props.ensurePlaceholderColumn ?? false),
    [columnsIn, widths, shownSort, props.ensurePlaceholderColumn],
  );
  // The sorted column's header says so to assistive technology too: the
  // component draws its own header cells, so the attribute is set on them
  // (again whenever they are drawn anew).
  const sortedTitle = shownSort ? columns.find((column) => column.id === shownSort.columnId)?.title : undefined;
  const sortedAria = shownSort?.direction === "desc" ? "descending" : "ascending";
  useEffect(() => {
    const root = rootRef.current;
    if (!root) return;
    const mark = () => {
      for (const header of root.querySelectorAll<HTMLElement>('th[role="columnheader"]')) {
        if (sortedTitle !== undefined && header.textContent === sortedTitle) {
          if (header.getAttribute("aria-sort") !== sortedAria) header.setAttribute("aria-sort", sortedAria);
        } else if (header.hasAttribute("aria-sort")) header.removeAttribute("aria-sort");
      }
    };
    mark();
    if (typeof MutationObserver === "undefined") return;
    const observer = new MutationObserver(mark);
    observer.observe(root, { childList: true, subtree: true, characterData: true });
    return () => observer.disconnect();
  }, [sortedTitle, sortedAria]);
  const gridColumns: GridColumn[] = useMemo(
    () =>
      columns.map((column) => ({
        id: column.id,
        title: column.title,
        width: column.width,
        hasMenu: column.hasMenu,
        ...(column.grow !== undefined ? { grow: column.grow } : {}),
        ...(column.icon !== undefined ? { icon: column.icon } : {}),
      })),
    [columns],
  );

  // Row identity and the displayed order.
  const identity = useMemo(() => createRowIdentity({ rowCount, getRowId, getRowIndex }), [rowCount, getRowId, getRowIndex]);
  const sortMode = sorting?.mode ?? "client";
  const order: RowOrder = useMemo(() => {
    if (!sort || sortMode !== "client") return IDENTITY_ORDER;
    const column = columnsIn.findIndex((candidate, position) => (candidate.id ?? `${candidate.title}:${position}`) === sort.columnId);
    if (column < 0) return IDENTITY_ORDER;
    return clientOrder(rowCount, (row) => cellText(safeCellContent(column, row)), sort.direction);
  }, [sort, sortMode, columnsIn, rowCount, safeCellContent]);

  // Selection: the screen's when it passes ids and a handler, else our own.
  const controlled = selectionProps?.selectedRowIds !== undefined && selectionProps.onSelectionChange !== undefined;
  const [ownIds, setOwnIds] = useState<readonly string[]>([]);
  const [ownFocused, setOwnFocused] = useState<string | null>(null);
  const selectedIds = controlled ? (selectionProps?.selectedRowIds ?? []) : ownIds;
  const focusedId = selectionProps?.focusedRowId !== undefined ? selectionProps.focusedRowId : ownFocused;
  const [gridSelection, setGridSelection] = useState<GridSelection>(EMPTY_SELECTION);

  const controlledRef = useRef(controlled);
  controlledRef.current = controlled;
  const latest = useRef({ selectedIds, focusedId, selectionProps, identity, order });
  latest.current = { selectedIds, focusedId, selectionProps, identity, order };

  const setSelected = useCallback((ids: string[]) => {
    const { selectedIds: current, selectionProps: handlers } = latest.current;
    if (sameIds(ids, current)) return;
    setOwnIds(ids);
    handlers?.onSelectionChange?.(ids);
  }, []);
  const setFocused = useCallback((id: string | null) => {
    if (latest.current.focusedId === id) return;
    setOwnFocused(id);
    latest.current.selectionProps?.onFocusedRowChange?.(id);
  }, []);
  const showRows = useCallback((ids: readonly string[]) => {
    const { order: currentOrder, identity: currentIdentity } = latest.current;
    setGridSelection({ columns: CompactSelection.empty(), rows: rowsSelection(displayRowsOf(ids, currentOrder, currentIdentity)) });
  }, []);

  // Ids that no longer name a row drop out, and the markers follow a new
  // order or a selection the screen changed itself.
  // Starts empty, so a selection held from before the grid was mounted is
  // marked too.
  const shownIds = useRef<readonly string[]>([]);
  useEffect(() => {
    const pruned = pruneIds(selectedIds, identity);
    if (pruned !== selectedIds) setSelected([...pruned]);
    if (focusedId !== null && identity.indexOf(focusedId) === undefined) setFocused(null);
    if (pruned !== selectedIds || !sameIds(shownIds.current, pruned)) {
      shownIds.current = pruned;
      showRows(pruned);
    }
  }, [selectedIds, focusedId, identity, setSelected, setFocused, showRows]);
  const previousOrder = useRef(order);
  useEffect(() => {
    if (previousOrder.current === order) return;
    previousOrder.current = order;
    showRows(latest.current.selectedIds);
  }, [order, showRows]);

  // Menus.
  const [rowMenu, setRowMenu] = useState<RowMenuState | null>(null);
  const [headerMenu, setHeaderMenu] = useState<{ columnId: string; bounds: Rectangle } | null>(null);
  const closeMenus = useCallback(() => {
    setRowMenu(null);
    setHeaderMenu(null);
  }, []);

  const headerMenuRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!headerMenu) return;
    const close = (event: globalThis.MouseEvent) => {
      if (!headerMenuRef.current?.contains(event.target as Node)) setHeaderMenu(null);
    };
    window.addEventListener("mousedown", close, true);
    return () => window.removeEventListener("mousedown", close, true);
  }, [headerMenu]);

  // A new scope (another table or mode) starts without a selection.
  const scopeKey = selectionProps?.scopeKey;
  const previousScope = useRef(scopeKey);
  useEffect(() => {
    if (previousScope.current === scopeKey) return;
    previousScope.current = scopeKey;
    closeMenus();
    setOwnIds([]);
    setOwnFocused(null);
    const handlers = latest.current.selectionProps;
    if (handlers?.clearSelectionOnScopeChange) {
      handlers.onSelectionChange?.([]);
      handlers.onFocusedRowChange?.(null);
    }
    // A selection the screen holds for the new scope stays marked.
    const held = controlledRef.current && !handlers?.clearSelectionOnScopeChange ? latest.current.selectedIds : [];
    shownIds.current = held;
    if (held.length > 0) showRows(held);
    else setGridSelection(EMPTY_SELECTION);
    // The other scope's rows start at the top, with no sort of the rows left.
    setSort(null);
    editorRef.current?.scrollTo(0, 0);
  }, [scopeKey, closeMenus, showRows]);

  // The inspector shows the focused row, once per row.
  const sidebar = useOptionalSecondarySidebar();
  const sentToInspector = useRef<string | null>(null);
  // A grid whose scope is one result tags what it sends with that scope.
  const resultScope = selectionProps?.clearSelectionOnScopeChange ? (scopeKey ?? "") : undefined;
  const inspectorFeed = useRef({ inspector, sidebar, identity, getRowData, resultScope });
  inspectorFeed.current = { inspector, sidebar, identity, getRowData, resultScope };
  const sendToInspector = useCallback((id: string) => {
    const { inspector: feed, sidebar: display, identity: ids, getRowData: rowData, resultScope: scope } = inspectorFeed.current;
    if (!feed?.enabled || !display) return;
    const index = ids.indexOf(id);
    if (index === undefined) return;
    const row = rowData?.(index);
    if (row === undefined) return;
    sentToInspector.current = id;
    const data = feed.getData ? feed.getData(row, id, index) : row;
    display.setJsonData(feed.name ?? "Row Data", data, feed.getMetadata?.(row, id, index), scope);
  }, []);
  // Once this grid shows another result than the one the inspected row came
  // from, the inspector empties: it would show, as if selected, a row that is
  // no longer there.
  const shownEntry = sidebar?.activeDisplay ?? null;
  useEffect(() => {
    if (resultScope === undefined || shownEntry?.scope === undefined || shownEntry.scope === resultScope) return;
    inspectorFeed.current.sidebar?.clearDisplay();
  }, [resultScope, shownEntry]);
  useEffect(() => {
    if (focusedId === null || sentToInspector.current === focusedId) return;
    sendToInspector(focusedId);
  }, [inspector, sidebar, focusedId, identity, getRowData, sendToInspector]);

  // Pointer modifiers of the click in progress: a Ctrl/Cmd-click toggles the
  // row and the component's own selection change for it is ignored.
  const toggleClick = useRef(false);
  const onMouseDownCapture = (event: MouseEvent) => {
    toggleClick.current = event.button === 0 && (event.ctrlKey || event.metaKey);
  };

  const onGridSelectionChange = useCallback(
    (next: GridSelection) => {
      if (toggleClick.current) return;
      setGridSelection(next);
      const { order: currentOrder, identity: currentIdentity } = latest.current;
      const chosen = selectionFromGrid(next, currentOrder, currentIdentity);
      shownIds.current = chosen.selectedIds;
      setSelected(chosen.selectedIds);
      setFocused(chosen.focusedId);
    },
    [setSelected, setFocused],
  );

  const onCellClicked = useCallback(
    (cell: Item, event: CellClickedEventArgs) => {
      const { order: currentOrder, identity: currentIdentity } = latest.current;
      const index = currentOrder.toData(cell[1]);
      const id = currentIdentity.idOf(index);
      if (id === undefined) return;
      editorRef.current?.focus();
      // After the inspector was cleared, a click on the focused row shows
      // it again.
      if (id === latest.current.focusedId && inspectorFeed.current.sidebar?.activeDisplay === null) sendToInspector(id);
      setFocused(id);
      onRowClick?.(getRowData?.(index), id, index);
      if (toggleClick.current || event.ctrlKey || event.metaKey) {
        toggleClick.current = false;
        if (!selectionEnabled) return;
        const ids = toggleId(latest.current.selectedIds, id);
        setSelected(ids);
        shownIds.current = ids;
        showRows(ids);
      }
    },
    [getRowData, onRowClick, selectionEnabled, setFocused, setSelected, showRows, sendToInspector],
  );

  const onCellContextMenu = useCallback(
    (cell: Item, event: CellClickedEventArgs) => {
      if (!contextMenu) return;
      event.preventDefault();
      const { order: currentOrder, identity: currentIdentity } = latest.current;
      const index = currentOrder.toData(cell[1]);
      const id = currentIdentity.idOf(index);
      if (id === undefined) return;
      editorRef.current?.focus();
      setFocused(id);
      const target = selectionEnabled ? menuTarget(id, latest.current.selectedIds) : { selection: [], rowIds: [id] };
      if (selectionEnabled && !sameIds(target.selection, latest.current.selectedIds)) {
        setSelected(target.selection);
        shownIds.current = target.selection;
        showRows(target.selection);
      }
      // The rows are captured now: a refresh while the menu is open cannot
      // make an action land on another record.
      const selectedRows = target.rowIds.map((rowId) => {
        const rowIndex = currentIdentity.indexOf(rowId);
        return rowIndex === undefined ? undefined : getRowData?.(rowIndex);
      });
      setHeaderMenu(null);
      setRowMenu({
        bounds: { x: event.bounds.x + event.localEventX, y: event.bounds.y + event.localEventY },
        rowId: id,
        rowIndex: index,
        row: getRowData?.(index),
        selectedRowIds: target.rowIds,
        selectedRows,
      });
    },
    [contextMenu, getRowData, selectionEnabled, setFocused, setSelected, showRows],
  );

  // An overlay editor remembers the row it opened on by id: the edit goes to
  // that record even when the order or the data changed meanwhile.
  const editTarget = useRef<{ display: Item; id: string } | null>(null);
  const onCellActivated = useCallback((cell: Item) => {
    const { order: currentOrder, identity: currentIdentity } = latest.current;
    const id = currentIdentity.idOf(currentOrder.toData(cell[1]));
    editTarget.current = id === undefined ? null : { display: cell, id };
  }, []);
  const onCellEditedGrid = useCallback(
    (cell: Item, value: EditableGridCell) => {
      if (!onCellEdited) return;
      const { order: currentOrder, identity: currentIdentity } = latest.current;
      const target = editTarget.current;
      let index: number | undefined;
      if (target && target.display[0] === cell[0] && target.display[1] === cell[1]) {
        editTarget.current = null;
        index = currentIdentity.indexOf(target.id);
      } else {
        index = currentOrder.toData(cell[1]);
      }
      if (index !== undefined && index < rowCount) onCellEdited(cell[0], index, value);
    },
    [onCellEdited, rowCount],
  );

  const columnCount = columnsIn.length;
  const getCellContentGrid = useCallback(
    ([column, display]: Item): GridCell => {
      const row = order.toData(display);
      if (row < 0 || row >= rowCount || column < 0 || column >= columnCount) return EMPTY_CELL;
      return safeCellContent(column, row);
    },
    [safeCellContent, order, rowCount, columnCount],
  );

  // Select all: every row and the whole range.
  const selectAll = useCallback(() => {
    const { identity: currentIdentity } = latest.current;
    const ids: string[] = [];
    for (let row = 0; row < rowCount; row += 1) {
      const id = currentIdentity.idOf(row);
      if (id !== undefined) ids.push(id);
    }
    const all: GridSelection = {
      columns: CompactSelection.empty(),
      rows: rowCount > 0 ? CompactSelection.fromSingleSelection([0, rowCount]) : CompactSelection.empty(),
      ...(rowCount > 0 && columns.length > 0
        ? { current: { cell: [0, 0] as Item, range: { x: 0, y: 0, width: columns.length, height: rowCount }, rangeStack: [] } }
        : {}),
    };
    setGridSelection(all);
    shownIds.current = ids;
    setSelected(ids);
    window.getSelection()?.removeAllRanges();
  }, [rowCount, columns.length, setSelected]);

  const onKeyDownCapture = (event: KeyboardEvent) => {
    // A Ctrl-click that never reached a cell (a header, the markers) must
    // not swallow the selection changes of the keys that follow.
    toggleClick.current = false;
    if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "a" || !selectionEnabled) return;
    if (!gridOwnsSelectAll(document.activeElement, rootRef.current)) return;
    event.preventDefault();
    event.stopPropagation();
    selectAll();
  };

  const shortcuts = useOptionalMenuShortcuts();
  const handlerId = useId();
  const selectAllRef = useRef(selectAll);
  selectAllRef.current = selectAll;
  useEffect(() => {
    if (!shortcuts || !selectionEnabled) return;
    shortcuts.registerSelectAllHandler(handlerId, () => {
      if (!gridOwnsSelectAll(document.activeElement, rootRef.current)) return false;
      selectAllRef.current();
      return true;
    });
    return () => shortcuts.unregisterSelectAllHandler(handlerId);
  }, [shortcuts, handlerId, selectionEnabled]);

  // Further pages.
  const gate = useMemo(createEndReachedGate, []);
  const pageState = { rowCount, loadedPageCount, hasMoreRows, isLoadingMore };
  const pageStateRef = useRef(pageState);
  pageStateRef.current = pageState;
  const onEndReachedRef = useRef(onEndReached);
  onEndReachedRef.current = onEndReached;
  useEffect(() => {
    gate.observe(pageStateRef.current);
    const root = rootRef.current;
    if (!root || !onEndReachedRef.current) return;
    const fits = allRowsFit(rowCount, rowHeight, root.clientHeight - HEADER_HEIGHT);
    if (gate.take(pageStateRef.current, fits)) onEndReachedRef.current();
  });
  const onVisibleRegionChanged = useCallback(
    (range: Rectangle) => {
      closeMenus();
      onVisibleRowsChange?.({ start: range.y, end: range.y + range.height });
      if (!onEndReachedRef.current) return;
      const state = pageStateRef.current;
      if (gate.take(state, nearEnd(range.y + range.height - 1, state.rowCount, endReachedThreshold))) onEndReachedRef.current();
    },
    [closeMenus, onVisibleRowsChange, gate, endReachedThreshold],
  );

  // Sorting from a column's header menu.
  const chooseSort = (columnId: string, direction: SortDirection) => {
    setHeaderMenu(null);
    setSort({ columnId, direction });
    if (sortMode === "remote") sorting?.onSortChange?.({ columnId, direction });
  };

  const selectedSet = useMemo(() => new Set(selectedIds), [selectedIds]);
  const getRowThemeOverride = useCallback(
    (display: number): Partial<Theme> | undefined => {
      const index = order.toData(display);
      const state = getRowState?.(index);
      if (state === "deleted") return { bgCell: tintOver(colours.deletedRow, colours.background) };
      if (state === "updated") return { bgCell: tintOver(colours.updatedRow, colours.background) };
      const id = identity.idOf(index);
      return id !== undefined && selectedSet.has(id) ? { bgCell: tintOver(colours.selectedRow, colours.background) } : undefined;
    },
    [order, getRowState, identity, selectedSet, colours],
  );

  const theme: Partial<Theme> = useMemo(
    () => ({
      accentColor: colours.accent,
      accentLight: colours.selectedRow,
      textDark: colours.text,
      textMedium: colours.textMedium,
      textLight: colours.textLight,
      textHeader: colours.textMedium,
      bgCell: colours.background,
      bgCellMedium: colours.backgroundMedium,
      bgHeader: colours.header,
      // Header icons (the key marks) are drawn in the header's own text
      // colour: the grid's white default vanishes on a light header.
      fgIconHeader: colours.textMedium,
      bgIconHeader: colours.header,
      bgHeaderHasFocus: colours.backgroundMedium,
      bgHeaderHovered: colours.backgroundMedium,
      borderColor: colours.border,
      bgSearchResult: colours.searchResult,
      fontFamily: getComputedStyle(document.documentElement).getPropertyValue("--font-sans").trim() || "sans-serif",
      markerFontStyle: MARKER_FONT,
    }),
    [colours],
  );

  // The canvas grid learns its size from a resize observation, which comes
  // with the next frame: until then it draws nothing, and its table of the
  // rows on screen waits for it too. Measured here before the first paint,
  // its first rows need no frame to come first.
  const [initialSize, setInitialSize] = useState<readonly [number, number] | null>(null);
  useLayoutEffect(() => {
    const root = rootRef.current;
    if (root) setInitialSize([root.clientWidth, root.clientHeight]);
  }, []);

  // Where the cells on screen end on the right while more columns lie past
  // it: the canvas clips a value there with no mark, so that edge gets a
  // fade, as a value cut at its own cell's edge gets "…".
  const [edge, setEdge] = useState<{ left: number; top: number; height: number } | null>(null);
  useEffect(() => {
    const root = rootRef.current;
    const scroller = root?.querySelector<HTMLElement>(".dvn-scroller");
    if (!root || !scroller) return;
    const measure = () => {
      if (scroller.scrollLeft + scroller.clientWidth >= scroller.scrollWidth - 1) {
        setEdge(null);
        return;
      }
      const outer = root.getBoundingClientRect();
      const inner = scroller.getBoundingClientRect();
      const next = {
        left: Math.round(inner.left - outer.left + scroller.clientWidth),
        top: Math.round(inner.top - outer.top),
        height: Math.round(Math.min(scroller.clientHeight, HEADER_HEIGHT + rowCount * rowHeight)),
      };
      setEdge((shown) => (shown && shown.left === next.left && shown.top === next.top && shown.height === next.height ? shown : next));
    };
    measure();
    scroller.addEventListener("scroll", measure, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(scroller);
    if (scroller.firstElementChild) observer?.observe(scroller.firstElementChild);
    return () => {
      scroller.removeEventListener("scroll", measure);
      observer?.disconnect();
    };
  }, [initialSize, gridColumns, rowCount, rowHeight]);

  const selectionMode = selectionEnabled ? (props.rowSelect ?? "multi") : "none";
  return (
    <div
      ref={rootRef}
      className="relative h-full w-full outline-none"
      tabIndex={-1}
      onMouseDownCapture={onMouseDownCapture}
      onKeyDownCapture={onKeyDownCapture}
      onFocus={() => shortcuts?.activateSelectAllHandler(handlerId)}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) shortcuts?.deactivateSelectAllHandler(handlerId);
      }}
    >
      {initialSize && (
        <DataEditor
          ref={editorRef}
          initialSize={initialSize}
          width="100%"
          height="100%"
          columns={gridColumns}
          rows={rowCount}
          getCellContent={getCellContentGrid}
          getCellsForSelection
          drawCell={drawCell}
          rowHeight={rowHeight}
          headerHeight={HEADER_HEIGHT}
          theme={theme}
          getRowThemeOverride={getRowThemeOverride}
          rowMarkers={
            props.rowMarkers !== undefined
              ? { kind: props.rowMarkers, width: markerColumnWidth(rowCount) }
              : selectionEnabled
                ? { kind: "both", checkboxStyle: "square", width: markerColumnWidth(rowCount) }
                : { kind: "none" }
          }
          rowSelect={selectionMode}
          rowSelectionMode={props.rowSelectionMode ?? "multi"}
          rowSelectionBlending={props.rowSelectionBlending ?? "mixed"}
          rangeSelect={props.rangeSelect ?? "rect"}
          freezeColumns={freezeColumns ?? 0}
          customRenderers={customRenderers}
          headerIcons={headerIcons}
          gridSelection={gridSelection}
          onGridSelectionChange={onGridSelectionChange}
          onCellClicked={onCellClicked}
          onCellContextMenu={onCellContextMenu}
          onCellActivated={onCellActivated}
          onCellEdited={onCellEditedGrid}
          onVisibleRegionChanged={onVisibleRegionChanged}
          onHeaderMenuClick={(column, bounds) => {
            const id = columns[column]?.id;
            if (id !== undefined) {
              setRowMenu(null);
              setHeaderMenu({ columnId: id, bounds });
            }
          }}
          onColumnResize={(column, size) => {
            const id = column.id;
            if (id !== undefined) setWidths((current) => new Map(current).set(id, size));
          }}
          keybindings={{ search: true, selectAll: false }}
        />
      )}
      {edge && (
        <div
          aria-hidden
          data-testid="grid-edge-fade"
          className="pointer-events-none absolute w-6"
          style={{ left: edge.left - 24, top: edge.top, height: edge.height, background: `linear-gradient(to right, transparent, ${colours.background})` }}
        />
      )}
      {headerMenu && (
        <div
          ref={headerMenuRef}
          role="menu"
          className="fixed z-50 min-w-40 rounded border bg-white py-1 text-sm shadow-md dark:bg-neutral-900"
          style={{ left: headerMenu.bounds.x, top: headerMenu.bounds.y + headerMenu.bounds.height }}
          onKeyDown={(event) => event.key === "Escape" && setHeaderMenu(null)}
        >
          {(["asc", "desc"] as const).map((direction) => {
            const current = shownSort?.columnId === headerMenu.columnId && shownSort.direction === direction;
            return (
              <button
                key={direction}
                type="button"
                role="menuitemradio"
                aria-checked={current}
                className={`block w-full px-3 py-1 text-left hover:bg-neutral-100 dark:hover:bg-neutral-800 ${current ? "font-semibold" : ""}`}
                onClick={() => chooseSort(headerMenu.columnId, direction)}
              >
                {direction === "asc" ? "Sort Ascending" : "Sort Descending"}
              </button>
            );
          })}
        </div>
      )}
      {rowMenu && contextMenu?.render({ ...rowMenu, onClose: () => setRowMenu(null) })}
    </div>
  );
}
