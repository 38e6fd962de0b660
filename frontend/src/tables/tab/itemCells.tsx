import { GridCellKind, type CustomCell, type CustomRenderer, type ProvideEditorComponent } from "@glideapps/glide-data-grid";
import { stringify } from "lossless-json";
import { useState } from "react";

import { beginCellDrawing, drawCellLine, NULL_PLACEHOLDER, outlineNullPlaceholder, strikeCellLine } from "../../lib/grid/cellText";

import { cellCopyText, cellDisplayText, cellEditText, isJsonCellValue, parseCellEdit, type ValueMark } from "./cells";

// The two kinds of item cell: objects and lists are "json-cell", every other
// value (missing, null, text, number, boolean) an "any-cell". Both are drawn
// here, on the canvas, from the value itself; no number goes through a double.

export type ItemCellKind = "json-cell" | "any-cell";

export interface ItemCellData {
  kind: ItemCellKind;
  value: unknown;
  deleted: boolean;
  // The value's binary or set type, when it was loaded as one.
  mark?: ValueMark;
  // The text the editor (or a paste) holds; absent until an edit starts.
  text?: string;
}

export type ItemCell = CustomCell<ItemCellData>;

export function itemCell(value: unknown, deleted: boolean, mark?: ValueMark): ItemCell {
  return {
    kind: GridCellKind.Custom,
    data: { kind: isJsonCellValue(value) ? "json-cell" : "any-cell", value, deleted, ...(mark ? { mark } : {}) },
    copyData: cellCopyText(value, mark),
    allowOverlay: !deleted,
    readonly: deleted,
  };
}

export function isItemCell(cell: { kind: GridCellKind; data?: unknown }): cell is ItemCell {
  if (cell.kind !== GridCellKind.Custom) return false;
  const kind = (cell.data as { kind?: unknown } | undefined)?.kind;
  return kind === "json-cell" || kind === "any-cell";
}

// What a cell draws, and whether it is struck through and in the light colour.
export function itemCellDrawing(data: ItemCellData): { text: string; struck: boolean; light: boolean } {
  if (data.deleted && data.kind === "json-cell") return { text: "[DELETED]", struck: true, light: true };
  return { text: cellDisplayText(data.value, data.mark), struck: data.deleted, light: false };
}

// The text an editor opens with: JSON laid out over lines for objects and
// lists (the editor is 300 px high), the value's own text for the rest.
export function itemCellEditText(data: ItemCellData): string {
  if (data.kind === "json-cell") {
    try {
      return stringify(data.value, undefined, 2) ?? "null";
    } catch {
      return cellEditText(data.value);
    }
  }
  return cellEditText(data.value);
}

// The value an edited (or pasted) cell stands for, or undefined when the edit
// is not taken: no edit, a text unchanged from what the editor opened with,
// or a json-cell text that is not JSON.
export function itemCellEdit(data: ItemCellData): { value: unknown } | undefined {
  if (data.text === undefined || data.text === itemCellEditText(data)) return undefined;
  return parseCellEdit(data.text, data.kind === "json-cell");
}

interface DrawContext {
  ctx: Pick<CanvasRenderingContext2D, "save" | "restore" | "beginPath" | "rect" | "clip" | "fillText" | "measureText" | "moveTo" | "lineTo" | "stroke" | "strokeRect"> & {
    font: string;
    fillStyle: unknown;
    strokeStyle: unknown;
    lineWidth: number;
    textBaseline: CanvasTextBaseline;
    textAlign: CanvasTextAlign;
  };
  theme: { textDark: string; textLight: string; baseFontFull: string; cellHorizontalPadding: number };
  rect: { x: number; y: number; width: number; height: number };
}

// The text is cut to the width with "…" at its end when it does not fit, so
// a long number never looks whole when it is not (the copy keeps every digit).
export function drawItemCell({ ctx, theme, rect }: DrawContext, data: ItemCellData): void {
  // DynamoDB's NULL is drawn as the grid's NULL placeholder, apart from a
  // text that says null.
  if (data.value === null && !data.deleted) {
    beginCellDrawing(ctx, rect, `italic ${theme.baseFontFull}`, theme.textLight);
    const drawn = drawCellLine(ctx, rect, theme.cellHorizontalPadding, NULL_PLACEHOLDER, "left", rect.y + rect.height / 2);
    outlineNullPlaceholder(ctx, drawn, rect, theme.textLight);
    ctx.restore();
    return;
  }
  const { text, struck, light } = itemCellDrawing(data);
  if (text === "") return;
  const colour = light ? theme.textLight : theme.textDark;
  const y = rect.y + rect.height / 2;
  beginCellDrawing(ctx, rect, theme.baseFontFull, colour);
  const drawn = drawCellLine(ctx, rect, theme.cellHorizontalPadding, text, "left", y);
  if (struck) strikeCellLine(ctx, drawn, y, colour);
  ctx.restore();
}

// The overlay editor: the value's text in a 300 px high box. Enter keeps the
// edit (Shift+Enter starts a new line), Escape drops it; a json-cell's text
// that is not JSON is flagged and not taken.
const ItemCellEditor: ProvideEditorComponent<ItemCell> = ({ value, onChange, initialValue }) => {
  const [text, setText] = useState(() => value.data.text ?? initialValue ?? itemCellEditText(value.data));
  const invalid = value.data.kind === "json-cell" && parseCellEdit(text, true) === undefined;
  return (
    <div className="flex flex-col gap-1" style={{ height: 300, width: "max(100%, 420px)" }}>
      <textarea
        autoFocus
        data-testid="cell-json-editor"
        aria-label="Cell value"
        aria-invalid={invalid}
        spellCheck={false}
        className="min-h-0 flex-1 resize-none bg-transparent font-mono text-xs outline-none"
        value={text}
        onFocus={(event) => {
          // Typed into a cell: the caret goes after what was typed.
          const end = event.currentTarget.value.length;
          event.currentTarget.setSelectionRange(end, end);
        }}
        onChange={(event) => {
          setText(event.target.value);
          onChange({ ...value, data: { ...value.data, text: event.target.value } });
        }}
      />
      <div className="text-xs opacity-70">{invalid ? "Invalid JSON" : "Enter to keep, Shift+Enter for a new line, Esc to cancel"}</div>
    </div>
  );
};

function renderer(kind: ItemCellKind): CustomRenderer<ItemCell> {
  return {
    kind: GridCellKind.Custom,
    isMatch: (cell): cell is ItemCell => (cell.data as { kind?: unknown }).kind === kind,
    draw: (args, cell) => drawItemCell(args, cell.data),
    provideEditor: () => ({ editor: ItemCellEditor, disablePadding: false }),
    // A pasted text follows the editor's rules.
    onPaste: (text, data) => (kind === "json-cell" && parseCellEdit(text, true) === undefined ? undefined : { ...data, text }),
  };
}

export const itemCellRenderers: readonly CustomRenderer<ItemCell>[] = [renderer("json-cell"), renderer("any-cell")];
