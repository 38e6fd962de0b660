import { GridCellKind, type CustomCell, type CustomRenderer, type ProvideEditorComponent } from "@glideapps/glide-data-grid";
import { useEffect, useState } from "react";

import { beginCellDrawing, drawCellLine, outlineNullPlaceholder, strikeCellLine } from "../../lib/grid/cellText";
import { cellText, type CellClass } from "../console/cells";
import type { CellValue } from "./staged";

// The cells of a DSQL table tab's grid: drawn on the canvas from the value,
// edited in an overlay that hands back what the user chose (a text, SQL NULL
// or "no value"), never SQL.

export const CELL_LIMIT = 500;

export type Placeholder = "default" | "NULL" | "required";

// What the editor ended with: a text, SQL NULL, or (insert cells) no value
// at all, so the column's default or NULL applies.
export type CellEdit = { kind: "text"; text: string } | { kind: "empty" } | { kind: "null" } | { kind: "unset" };

export interface TableCellData {
  kind: "dsql-table-cell";
  // undefined: an insert cell never set.
  value: CellValue | undefined;
  cellClass: CellClass;
  placeholder: Placeholder | null;
  changed: boolean;
  deleted: boolean;
  // The cell shows the server's current value, which moved since a staged
  // change of its row was made over another.
  conflict?: boolean;
  // A cell of a staged insert: it can go back to having no value.
  insert: boolean;
  nullable: boolean;
  hasDefault: boolean;
  edit?: CellEdit;
}

export type TableCell = CustomCell<TableCellData>;

// A cell as the grid shows it: the value's text (booleans as true/false,
// json on one line), its first line, cut to 500 characters.
export function shownText(value: CellValue, cellClass: CellClass): string {
  const text = cellText(value, cellClass);
  const line = text.split("\n", 1)[0] ?? "";
  return line.length > CELL_LIMIT ? `${line.slice(0, CELL_LIMIT)}…` : line;
}

// The text the editor opens with: the value whole, booleans as shown, and
// nothing for NULL or an unset cell.
export function editText(data: Pick<TableCellData, "value" | "cellClass">): string {
  if (data.value === null || data.value === undefined) return "";
  return data.cellClass === "boolean" ? cellText(data.value, "boolean") : data.value;
}

export function tableCell(fields: Omit<TableCellData, "kind" | "edit">, editable: boolean): TableCell {
  return {
    kind: GridCellKind.Custom,
    data: { kind: "dsql-table-cell", ...fields },
    copyData: fields.value === undefined || fields.value === null ? "" : fields.value,
    allowOverlay: editable,
    readonly: !editable,
  };
}

// What the canvas writes in a cell.
export function cellDrawnText(data: TableCellData): string {
  return data.placeholder ?? (data.value === undefined ? "" : shownText(data.value, data.cellClass));
}

export function isTableCell(cell: { kind: GridCellKind; data?: unknown }): cell is TableCell {
  return cell.kind === GridCellKind.Custom && (cell.data as { kind?: unknown } | undefined)?.kind === "dsql-table-cell";
}

// The value an edit stands for: undefined when nothing is to change (no
// edit, or a text unchanged from what the editor opened with, so a NULL
// stays NULL); `{ value: undefined }` takes an insert cell's value away. A
// boolean typed as true/false is kept in PostgreSQL's own t/f, so typing the
// loaded value back drops the change.
export function editedValue(data: TableCellData): { value: CellValue | undefined } | undefined {
  const edit = data.edit;
  if (!edit) return undefined;
  // The buttons say what the cell is to hold; the staged edits drop what
  // equals the loaded row (or takes away a value an insert never had).
  if (edit.kind === "null") return { value: null };
  if (edit.kind === "unset") return { value: undefined };
  if (edit.kind === "empty") return { value: "" };
  if (edit.text === editText(data)) return undefined;
  if (data.cellClass === "boolean") {
    const word = edit.text.trim().toLowerCase();
    if (word === "true") return { value: "t" };
    if (word === "false") return { value: "f" };
  }
  return { value: edit.text };
}

// Rows the editor's text box grows to: the text's lines, 1 to 8.
export function editorRows(text: string): number {
  return Math.min(8, Math.max(1, text.split("\n").length));
}

export const PLACEHOLDER_COLOUR = { required: "#dc2626" } as const;

interface DrawContext {
  ctx: Pick<
    CanvasRenderingContext2D,
    "save" | "restore" | "beginPath" | "rect" | "clip" | "fillText" | "measureText" | "moveTo" | "lineTo" | "stroke" | "fillRect" | "strokeRect"
  > & { font: string; fillStyle: unknown; strokeStyle: unknown; lineWidth: number; textBaseline: CanvasTextBaseline; textAlign: CanvasTextAlign };
  theme: { textDark: string; textLight: string; baseFontFull: string; cellHorizontalPadding: number; accentColor?: string };
  rect: { x: number; y: number; width: number; height: number };
}

export const CHANGED_COLOUR = "#b45309";
export const CONFLICT_COLOUR = "#dc2626";

// SQL NULL, loaded or staged, is drawn as the grid's NULL placeholder (in
// italics within an outline of its own), never as the text "NULL", which a
// cell may hold.
export const isNullCell = (data: TableCellData) => data.placeholder === null && data.value === null;

// A cell on the canvas: placeholders in italics (a required one with a red
// bar at its foot, NULL within its outline), changed values bold inside a
// border, a value that moved under a staged change inside a red border,
// deleted rows struck through, numbers to the right.
export function drawTableCell({ ctx, theme, rect }: DrawContext, data: TableCellData): void {
  const text = cellDrawnText(data);
  const isNull = isNullCell(data);
  const light = data.deleted || data.placeholder !== null || isNull;
  const colour = data.placeholder === "required" ? PLACEHOLDER_COLOUR.required : data.changed && !data.deleted ? CHANGED_COLOUR : light ? theme.textLight : theme.textDark;
  const pad = theme.cellHorizontalPadding;
  const right = data.cellClass === "number" && data.placeholder === null && !isNull;
  const y = rect.y + rect.height / 2;
  let font = theme.baseFontFull;
  if (data.placeholder !== null || isNull) font = `italic ${font}`;
  else if (data.changed && !data.deleted) font = `bold ${font}`;
  beginCellDrawing(ctx, rect, font, colour);
  // Cut with "…" at its end when it does not fit, a number too: its leading
  // digits always show.
  const drawn = text === "" ? null : drawCellLine(ctx, rect, pad, text, right ? "right" : "left", y);
  if (isNull && drawn) outlineNullPlaceholder(ctx, drawn, rect, colour);
  if (data.conflict) {
    ctx.strokeStyle = CONFLICT_COLOUR;
    ctx.lineWidth = 2;
    ctx.strokeRect(rect.x + 2, rect.y + 2, rect.width - 4, rect.height - 4);
  }
  if (data.placeholder === "required") {
    ctx.fillStyle = PLACEHOLDER_COLOUR.required;
    ctx.fillRect(rect.x, rect.y + rect.height - 3, rect.width, 3);
  }
  if (data.changed && !data.deleted) {
    ctx.strokeStyle = CHANGED_COLOUR;
    ctx.lineWidth = 1;
    ctx.strokeRect(rect.x + 1.5, rect.y + 1.5, rect.width - 3, rect.height - 3);
  }
  if (data.deleted && drawn) strikeCellLine(ctx, drawn, y, colour);
  ctx.restore();
}

// The overlay editor: a text box of 1 to 8 lines as the text needs. Enter
// keeps the text and moves down, Shift+Enter starts a new line, Escape
// cancels (the grid's overlay handles those keys). Nullable columns offer
// "Set NULL"; an insert cell offers "Use default" (a column with a default,
// identity or generated value) or "Clear"; a cell holding NULL or nothing
// can be set to the empty text, which the box alone cannot tell from NULL.
export const TableCellEditor: ProvideEditorComponent<TableCell> = ({ value, onChange, onFinishedEditing, initialValue }) => {
  const data = value.data;
  const [text, setText] = useState(() => (data.edit?.kind === "text" ? data.edit.text : (initialValue ?? editText(data))));
  const finish = (edit: CellEdit) => onFinishedEditing({ ...value, data: { ...data, edit } }, [0, 0]);
  // A cell opened by typing starts with what was typed, which counts as an edit.
  useEffect(() => {
    if (initialValue !== undefined) onChange({ ...value, data: { ...data, edit: { kind: "text", text: initialValue } } });
    // Only once, for the text the editor opened with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const empty = data.value === null || data.value === undefined;
  return (
    <div className="flex flex-col gap-1" style={{ width: "max(100%, 320px)" }} data-testid="dsql-cell-editor">
      <textarea
        autoFocus
        aria-label="Cell value"
        spellCheck={false}
        rows={editorRows(text)}
        placeholder={data.placeholder ?? (data.value === null ? "NULL" : undefined)}
        className="resize-none bg-transparent font-mono text-xs outline-none"
        style={{ fontVariantLigatures: "none" }}
        value={text}
        onFocus={(event) => {
          const end = event.currentTarget.value.length;
          event.currentTarget.setSelectionRange(end, end);
        }}
        onChange={(event) => {
          setText(event.target.value);
          onChange({ ...value, data: { ...data, edit: { kind: "text", text: event.target.value } } });
        }}
      />
      <div className="flex flex-wrap items-center gap-1 text-xs">
        {data.nullable && (
          <button type="button" className="rounded border px-1" onClick={() => finish({ kind: "null" })}>
            Set NULL
          </button>
        )}
        {data.insert && (
          <button type="button" className="rounded border px-1" onClick={() => finish({ kind: "unset" })}>
            {data.hasDefault ? "Use default" : "Clear"}
          </button>
        )}
        {empty && (
          <button type="button" className="rounded border px-1" title="An empty text, which is not NULL" onClick={() => finish({ kind: "empty" })}>
            Set empty text
          </button>
        )}
        <span className="ml-auto opacity-70">Enter to keep, Shift+Enter for a new line, Esc to cancel</span>
      </div>
    </div>
  );
};

export const tableCellRenderer: CustomRenderer<TableCell> = {
  kind: GridCellKind.Custom,
  isMatch: (cell): cell is TableCell => (cell.data as { kind?: unknown }).kind === "dsql-table-cell",
  draw: (args, cell) => drawTableCell(args as unknown as DrawContext, cell.data),
  provideEditor: () => ({ editor: TableCellEditor, disablePadding: false }),
  // Pasting sets the pasted text.
  onPaste: (text, data) => ({ ...data, edit: { kind: "text", text } }),
};

export const tableCellRenderers: readonly CustomRenderer<TableCell>[] = [tableCellRenderer];
