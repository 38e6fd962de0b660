import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import {
  CHANGED_COLOUR,
  CONFLICT_COLOUR,
  drawTableCell,
  editedValue,
  tableCell,
  TableCellEditor,
  tableCellRenderer,
  type TableCell,
  type TableCellData,
} from "./tableCells";

afterEach(cleanup);

const base = { cellClass: "text", placeholder: null, changed: false, deleted: false, insert: false, nullable: true, hasDefault: false } as const;
const data = (fields: Partial<TableCellData>): TableCellData => tableCell({ ...base, value: "x", ...fields }, true).data;

describe("what an edited cell stands for", () => {
  it.each([
    ["no edit", {}, undefined],
    ["the text as it opened", { value: "a", edit: { kind: "text", text: "a" } }, undefined],
    ["a NULL saved with its empty box stays NULL", { value: null, edit: { kind: "text", text: "" } }, undefined],
    ["an unset insert cell saved empty stays unset", { value: undefined, insert: true, edit: { kind: "text", text: "" } }, undefined],
    ["a new text, lines and all", { value: "a", edit: { kind: "text", text: "b\nc" } }, { value: "b\nc" }],
    ["a text cleared to empty", { value: "a", edit: { kind: "text", text: "" } }, { value: "" }],
    ["Set NULL", { value: "a", edit: { kind: "null" } }, { value: null }],
    ["the empty text on NULL", { value: null, edit: { kind: "empty" } }, { value: "" }],
    ["Use default takes the value away", { value: "a", insert: true, edit: { kind: "unset" } }, { value: undefined }],
    ["a boolean opened as true, unchanged", { value: "t", cellClass: "boolean", edit: { kind: "text", text: "true" } }, undefined],
    ["a boolean typed as FALSE goes as f", { value: "t", cellClass: "boolean", edit: { kind: "text", text: "FALSE" } }, { value: "f" }],
    ["a text column keeps the word true", { value: "t", edit: { kind: "text", text: "true" } }, { value: "true" }],
  ] as const)("%s", (_, fields, expected) => {
    expect(editedValue(data(fields as Partial<TableCellData>))).toEqual(expected);
  });

  it("a pasted text is an edit of that text", () => {
    const pasted = tableCellRenderer.onPaste!("p\nq", data({ value: null }));
    expect(editedValue(pasted as TableCellData)).toEqual({ value: "p\nq" });
  });
});

function fakeCanvas() {
  const drawn = { texts: [] as { text: string; font: string; colour: unknown; x: number }[], bars: [] as unknown[], borders: 0, strokes: 0, borderColours: [] as unknown[] };
  const ctx = {
    font: "",
    fillStyle: "" as unknown,
    strokeStyle: "" as unknown,
    lineWidth: 1,
    textBaseline: "alphabetic" as CanvasTextBaseline,
    textAlign: "left" as CanvasTextAlign,
    save() {},
    restore() {},
    beginPath() {},
    rect() {},
    clip() {},
    moveTo() {},
    lineTo() {},
    fillText(text: string, x: number) {
      // Where the text starts, whatever the alignment it was drawn with.
      const width = text.length * 7;
      const left = ctx.textAlign === "right" || ctx.textAlign === "end" ? x - width : ctx.textAlign === "center" ? x - width / 2 : x;
      drawn.texts.push({ text, font: ctx.font, colour: ctx.fillStyle, x: left });
    },
    fillRect(...args: number[]) {
      drawn.bars.push({ colour: ctx.fillStyle, y: args[1], height: args[3] });
    },
    strokeRect() {
      drawn.borders += 1;
      drawn.borderColours.push(ctx.strokeStyle);
    },
    measureText: (text: string) => ({ width: text.length * 7 }) as TextMetrics,
    stroke() {
      drawn.strokes += 1;
    },
  };
  return { ctx, drawn };
}
const theme = { textDark: "dark", textLight: "light", baseFontFull: "13px sans", cellHorizontalPadding: 8 };
const rect = { x: 0, y: 0, width: 200, height: 40 };

describe("cell drawing", () => {
  it.each([
    ["a required insert cell: italics and a red bar at its foot", { value: undefined, placeholder: "required", insert: true }, "required", "italic 13px sans", 1, 0, 0],
    ["a default insert cell: italics, no bar", { value: undefined, placeholder: "default", insert: true }, "default", "italic 13px sans", 0, 0, 0],
    ["a changed value: bold in a border", { value: "new", changed: true }, "new", "bold 13px sans", 0, 1, 0],
    ["a deleted row: struck through", { value: "old", deleted: true }, "old", "13px sans", 0, 0, 1],
    ["a boolean reads true", { value: "t", cellClass: "boolean" }, "true", "13px sans", 0, 0, 0],
    // SQL NULL is the NULL placeholder within its own outline, staged or
    // not; a text that reads NULL is drawn as any text.
    ["NULL: the placeholder in italics within its outline", { value: null }, "NULL", "italic 13px sans", 0, 1, 0],
    ["a staged NULL: the placeholder inside the changed border", { value: null, changed: true }, "NULL", "italic 13px sans", 0, 2, 0],
    ["the text NULL: plain", { value: "NULL" }, "NULL", "13px sans", 0, 0, 0],
    ["a staged text NULL: bold in a border", { value: "NULL", changed: true }, "NULL", "bold 13px sans", 0, 1, 0],
    ["a value that moved under a staged change: in a red border", { value: "999", conflict: true }, "999", "13px sans", 0, 1, 0],
  ] as const)("%s", (_, fields, text, font, bars, borders, strokes) => {
    const { ctx, drawn } = fakeCanvas();
    drawTableCell({ ctx, theme, rect }, data(fields as Partial<TableCellData>));
    expect(drawn.texts.map((t) => [t.text, t.font])).toEqual([[text, font]]);
    expect(drawn.bars).toHaveLength(bars);
    expect(drawn.borders).toBe(borders);
    expect(drawn.strokes).toBe(strokes);
  });

  it("marks a moved value in red, apart from a staged change", () => {
    const { ctx, drawn } = fakeCanvas();
    drawTableCell({ ctx, theme, rect }, data({ value: "999", conflict: true }));
    drawTableCell({ ctx, theme, rect }, data({ value: "222", changed: true }));
    expect(drawn.borderColours).toEqual([CONFLICT_COLOUR, CHANGED_COLOUR]);
  });

  // 200 px less 8 px of padding each side holds 26 characters of 7 px.
  it.each([
    ["a number that fits ends at the right edge", { value: "12.50", cellClass: "number" }, "12.50", 192 - 35],
    ["a text that fits starts at the left edge", { value: "abc" }, "abc", 8],
    ["a number too long keeps its leading digits and ends in …", { value: "12345678901234567890123456789012345678", cellClass: "number" }, "1234567890123456789012345…", 8],
    ["a long first line is cut with …", { value: `${"y".repeat(600)}\nsecond` }, `${"y".repeat(25)}…`, 8],
  ] as const)("%s", (_, fields, text, x) => {
    const { ctx, drawn } = fakeCanvas();
    drawTableCell({ ctx, theme, rect }, data(fields as Partial<TableCellData>));
    expect(drawn.texts.map((t) => [t.text, t.x])).toEqual([[text, x]]);
  });
});

describe("the cell editor", () => {
  function open(fields: Partial<TableCellData>, initialValue?: string) {
    const cell: TableCell = tableCell({ ...base, value: "x", ...fields }, true);
    const onChange = vi.fn();
    const onFinishedEditing = vi.fn();
    const Editor = TableCellEditor as unknown as (p: Record<string, unknown>) => JSX.Element;
    render(<Editor value={cell} onChange={onChange} onFinishedEditing={onFinishedEditing} initialValue={initialValue} isHighlighted={false} target={rect} />);
    const finished = () => (onFinishedEditing.mock.calls.at(-1)?.[0] as TableCell).data.edit;
    return { onChange, onFinishedEditing, finished };
  }
  const buttons = () => screen.queryAllByRole("button").map((b) => b.textContent);

  it.each([
    ["a loaded nullable cell", { value: "a" }, ["Set NULL"]],
    ["a loaded NOT NULL cell", { value: "a", nullable: false }, []],
    ["a loaded NULL", { value: null }, ["Set NULL", "Set empty text"]],
    ["an insert cell of a column with a default", { value: undefined, insert: true, hasDefault: true, nullable: false }, ["Use default", "Set empty text"]],
    ["an insert cell without one", { value: "v", insert: true }, ["Set NULL", "Clear"]],
  ] as const)("%s offers %j", (_, fields, expected) => {
    open(fields as Partial<TableCellData>);
    expect(buttons()).toEqual(expected);
  });

  it.each([
    ["Set NULL", { value: "a" }, { kind: "null" }],
    ["Set empty text", { value: null }, { kind: "empty" }],
    ["Use default", { value: "v", insert: true, hasDefault: true }, { kind: "unset" }],
    ["Clear", { value: "v", insert: true }, { kind: "unset" }],
  ] as const)("%s ends the edit with it", (label, fields, edit) => {
    const { finished } = open(fields as Partial<TableCellData>);
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(finished()).toEqual(edit);
  });

  it("grows from 1 to 8 lines with its text and hands each text on", () => {
    const { onChange } = open({ value: "one" });
    const box = screen.getByRole("textbox", { name: "Cell value" }) as HTMLTextAreaElement;
    expect(box.value).toBe("one");
    expect(box.rows).toBe(1);
    fireEvent.change(box, { target: { value: "1\n2\n3" } });
    expect(box.rows).toBe(3);
    fireEvent.change(box, { target: { value: "x\n".repeat(20) } });
    expect(box.rows).toBe(8);
    expect((onChange.mock.calls.at(-1)?.[0] as TableCell).data.edit).toEqual({ kind: "text", text: "x\n".repeat(20) });
  });

  it("a NULL opens empty, a boolean as true, and a cell opened by typing holds what was typed", () => {
    open({ value: null });
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("");
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).placeholder).toBe("NULL");
    cleanup();
    open({ value: "t", cellClass: "boolean" });
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("true");
    cleanup();
    const { onChange } = open({ value: "old" }, "n");
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("n");
    expect((onChange.mock.calls[0]?.[0] as TableCell).data.edit).toEqual({ kind: "text", text: "n" });
  });
});
