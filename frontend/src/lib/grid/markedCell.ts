import { GridCellKind, type GridCell } from "@glideapps/glide-data-grid";

import { MARKED_CELL_COLOUR, markedCellText } from "./cellText";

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
