import type { CustomRenderer, EditableGridCell, GridCell, SpriteMap } from "@glideapps/glide-data-grid";
import type { ReactNode } from "react";

import type { DataGridColumn } from "./columns";
import type { SortDirection, SortState } from "./sort";

export type { DataGridColumn } from "./columns";

export interface MenuBounds {
  x: number;
  y: number;
}

export interface RowMenuArgs {
  bounds: MenuBounds;
  rowId: string;
  rowIndex: number;
  row: unknown;
  selectedRowIds: string[];
  selectedRows: unknown[];
  onClose: () => void;
}

// Every row index below is a data index (the caller's own), never a position
// in a sorted view.
export interface DataGridProps {
  columns: readonly DataGridColumn[];
  rowCount: number;
  // Must change identity whenever the data behind it changes (a sorted view
  // is recomputed then) and keep it otherwise: each change re-sorts.
  getCellContent: (column: number, row: number) => GridCell;
  getRowId?: (row: number) => string;
  getRowIndex?: (id: string) => number | undefined;
  getRowData?: (row: number) => unknown;
  // Tints a row as staged for update or deletion.
  getRowState?: (row: number) => "updated" | "deleted" | undefined;
  ensurePlaceholderColumn?: boolean;
  inspector?: {
    enabled?: boolean;
    name?: string;
    getData?: (row: unknown, id: string, index: number) => unknown;
    getMetadata?: (row: unknown, id: string, index: number) => unknown;
  };
  selection?: {
    enabled?: boolean;
    selectedRowIds?: readonly string[];
    focusedRowId?: string | null;
    onSelectionChange?: (ids: string[]) => void;
    onFocusedRowChange?: (id: string | null) => void;
    scopeKey?: string;
    clearSelectionOnScopeChange?: boolean;
  };
  sorting?: {
    mode?: "client" | "remote";
    onSortChange?: (sort: { columnId: string; direction: SortDirection }) => void;
    // A new value drops the client sort (a new read of other rows).
    resetKey?: string;
    // The order the rows are in when the owner keeps it (a sorted copy read
    // by a new grid): shown on its header instead of the grid's own choice.
    current?: SortState | null;
  };
  contextMenu?: { render: (args: RowMenuArgs) => ReactNode };
  onRowClick?: (row: unknown, id: string, index: number) => void;
  onCellEdited?: (column: number, row: number, value: EditableGridCell) => void;
  rowHeight?: number;
  rowMarkers?: "checkbox" | "number" | "clickable-number" | "checkbox-visible" | "both" | "none";
  rowSelect?: "none" | "single" | "multi";
  rowSelectionMode?: "auto" | "multi";
  rowSelectionBlending?: "exclusive" | "mixed";
  rangeSelect?: "none" | "cell" | "rect" | "multi-cell" | "multi-rect";
  freezeColumns?: number;
  // Each renderer handles its own cell kind; the component types the list so.
  customRenderers?: readonly CustomRenderer<any>[];
  // Icons a column may name in `icon`, beside the component's own.
  headerIcons?: SpriteMap;
  hasMoreRows?: boolean;
  isLoadingMore?: boolean;
  loadedPageCount?: number;
  onEndReached?: () => void;
  endReachedThreshold?: number;
  onVisibleRowsChange?: (rows: { start: number; end: number }) => void;
}
