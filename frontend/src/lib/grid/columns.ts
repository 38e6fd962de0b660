import type { SortState } from "./sort";

export interface DataGridColumn {
  id?: string;
  title: string;
  width?: number;
  grow?: number;
  icon?: string;
  hasMenu?: boolean;
}

export interface ResolvedColumn {
  id: string;
  title: string;
  width: number;
  grow?: number;
  icon?: string;
  hasMenu: boolean;
}

export const DEFAULT_COLUMN_WIDTH = 250;
export const PLACEHOLDER_TITLE = "Loading...";

export function columnId(column: DataGridColumn, position: number): string {
  return column.id ?? `${column.title}:${position}`;
}

// The columns as drawn: a width the user dragged replaces the given one and
// its grow share; the sorted column's title carries its direction.
export function resolveColumns(
  columns: readonly DataGridColumn[],
  widths: ReadonlyMap<string, number>,
  sort: SortState | null,
  ensurePlaceholderColumn: boolean,
): ResolvedColumn[] {
  if (columns.length === 0) {
    return ensurePlaceholderColumn ? [{ id: "__placeholder__", title: PLACEHOLDER_TITLE, width: DEFAULT_COLUMN_WIDTH, hasMenu: false }] : [];
  }
  return columns.map((column, position) => {
    const id = columnId(column, position);
    const dragged = widths.get(id);
    const resolved: ResolvedColumn = {
      id,
      title: sort?.columnId === id ? `${column.title} ${sort.direction === "asc" ? "↑" : "↓"}` : column.title,
      width: dragged ?? column.width ?? DEFAULT_COLUMN_WIDTH,
      hasMenu: column.hasMenu ?? false,
    };
    if (dragged === undefined && column.grow !== undefined) resolved.grow = column.grow;
    if (column.icon !== undefined) resolved.icon = column.icon;
    return resolved;
  });
}

// The row-number gutter: the marker font stays one readable size, and the
// gutter widens with the digits of the last row number instead (the
// component's own widths stop growing at five digits).
export const MARKER_FONT = "11px";
export function markerColumnWidth(rowCount: number): number {
  const digits = String(Math.max(1, Math.floor(rowCount))).length;
  return Math.max(32, digits * 7 + 16);
}
