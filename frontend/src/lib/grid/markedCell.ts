import { GridCellKind, type GridCell } from "@glideapps/glide-data-grid";

import { MARKED_CELL_COLOUR, markedCellText, NULL_PLACEHOLDER } from "./cellText";

// The cell shown in place of a value that cannot be shown, with the reason.
export function markedCell(reason: string): GridCell {
  const text = markedCellText(reason);
  return {
    kind: GridCellKind.Text,
    data: text,
    displayData: text,
    allowOverlay: true,
    readonly: true,
    themeOverride: { textDark: MARKED_CELL_COLOUR },
  };
}

// What a screen reader reads for SQL NULL: not the word a text may hold.
export const NULL_CELL_LABEL = "NULL (no value)";

// SQL NULL in a result grid: drawn as the NULL placeholder, read out as
// NULL_CELL_LABEL, copied as `copyText` (each grid's own form).
export function nullCell(copyText: string): GridCell {
  return {
    kind: GridCellKind.Text,
    data: NULL_CELL_LABEL,
    displayData: NULL_PLACEHOLDER,
    copyData: copyText,
    allowOverlay: false,
    readonly: true,
    sqlNull: true,
  } as GridCell;
}

export function isNullCell(cell: GridCell): boolean {
  return (cell as { sqlNull?: unknown }).sqlNull === true;
}
