// How every grid draws a cell's text on the canvas: on one line, whole when
// it fits, else from its start and cut where it stops fitting, with "…"
// there. Text is never cut at its start: a long number whose leading digits
// were hidden would read as another number. Copying a cell still gives its
// whole text; only the drawing is cut.

// Drawing cost stays flat for huge texts: what lies past this never fits a
// cell anyway (a text longer than this is always drawn cut).
export const CELL_DRAW_LIMIT = 500;

export interface FittedText {
  text: string;
  // The whole text is shown; false when it was cut (and ends in "…").
  whole: boolean;
  // Its drawn width.
  width: number;
}

// Cutting before a low surrogate would leave half a character.
function cutAt(text: string, end: number): string {
  const code = text.charCodeAt(end - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? end - 1 : end);
}

// The text as a cell of `room` pixels shows it; `measure` gives a text's
// drawn width. Line breaks and tabs read as blanks.
export function fitText(text: string, room: number, measure: (text: string) => number): FittedText {
  const flat = text.slice(0, CELL_DRAW_LIMIT).replace(/[\r\n\t]+/g, " ");
  if (text.length <= CELL_DRAW_LIMIT) {
    const width = measure(flat);
    if (width <= room) return { text: flat, whole: true, width };
  }
  // The longest start that fits with the ellipsis after it.
  let low = 0;
  let high = flat.length;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (measure(`${cutAt(flat, middle)}…`) <= room) low = middle;
    else high = middle - 1;
  }
  const cut = `${cutAt(flat, low)}…`;
  return { text: cut, whole: false, width: measure(cut) };
}

export type CellAlign = "left" | "center" | "right";

interface TextCanvas {
  measureText(text: string): { width: number };
  fillText(text: string, x: number, y: number): void;
  textAlign: CanvasTextAlign;
}

interface CellCanvas {
  save(): void;
  beginPath(): void;
  rect(x: number, y: number, width: number, height: number): void;
  clip(): void;
  font: string;
  fillStyle: unknown;
  textBaseline: CanvasTextBaseline;
}

// Starts drawing inside one cell: clipped to it, in `font` and `colour`,
// text set on its middle. The caller restores the canvas when done.
export function beginCellDrawing(ctx: CellCanvas, rect: { x: number; y: number; width: number; height: number }, font: string, colour: unknown): void {
  ctx.save();
  ctx.beginPath();
  ctx.rect(rect.x, rect.y, rect.width, rect.height);
  ctx.clip();
  ctx.font = font;
  ctx.fillStyle = colour;
  ctx.textBaseline = "middle";
}

// Draws a cell's text at height `y` (the canvas's baseline and font as
// set): aligned as asked when it fits, from the left edge when it is cut.
// Answers where the drawn text lies, for marks drawn over it.
export function drawCellLine(
  ctx: TextCanvas,
  rect: { x: number; width: number },
  padding: number,
  text: string,
  align: CellAlign,
  y: number,
): { x: number; width: number } {
  const room = rect.width - 2 * padding;
  const fitted = fitText(text, room, (t) => ctx.measureText(t).width);
  const width = Math.min(fitted.width, room);
  const where = fitted.whole ? align : "left";
  const left = where === "right" ? rect.x + rect.width - padding - width : where === "center" ? rect.x + (rect.width - width) / 2 : rect.x + padding;
  const previous = ctx.textAlign;
  ctx.textAlign = "left";
  ctx.fillText(fitted.text, left, y);
  ctx.textAlign = previous;
  return { x: left, width };
}

interface StrokeCanvas {
  beginPath(): void;
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  stroke(): void;
  strokeStyle: unknown;
  lineWidth: number;
}

// Strikes through a line drawn at height `y` (where `drawCellLine` answered
// it lies), in `colour`.
export function strikeCellLine(ctx: StrokeCanvas, drawn: { x: number; width: number }, y: number, colour: unknown): void {
  ctx.strokeStyle = colour;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(drawn.x, y + 0.5);
  ctx.lineTo(drawn.x + drawn.width, y + 0.5);
  ctx.stroke();
}

// SQL NULL is drawn as this word in italics, in the light text colour,
// within an outline of its own, so it never reads as a text that says NULL.
export const NULL_PLACEHOLDER = "NULL";

// The outline around a NULL placeholder drawn where `drawCellLine` answered.
export function outlineNullPlaceholder(
  ctx: { strokeStyle: unknown; lineWidth: number; strokeRect(x: number, y: number, width: number, height: number): void },
  drawn: { x: number; width: number },
  rect: { y: number; height: number },
  colour: unknown,
): void {
  ctx.strokeStyle = colour;
  ctx.lineWidth = 1;
  ctx.strokeRect(drawn.x - 3.5, rect.y + rect.height / 2 - 8.5, drawn.width + 7, 17);
}

// A cell standing in for a value that cannot be shown: the reason, in a
// colour that reads on the light and the dark theme alike.
export const MARKED_CELL_COLOUR = "#dc2626";

export function markedCellText(reason: string): string {
  return `Cannot show this value: ${reason}`;
}

export function errorReason(error: unknown): string {
  return error instanceof Error && error.message ? error.message : String(error);
}
