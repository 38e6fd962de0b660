import type { ProvideEditorComponent } from "@glideapps/glide-data-grid";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { parseJson } from "../../lib/ipc/json";
import { drawItemCell, itemCell, itemCellEdit, itemCellRenderers, type ItemCell, type ItemCellData } from "./itemCells";
import { frozenColumnCount, itemColumns, KEY_ICON } from "./itemColumns";

afterEach(cleanup);

const row = parseJson(
  `{"big":12345678901234567890123456789012345678,"s":"x","nil":null,"word":"null","m":{"k":"${"v".repeat(60)}"},"l":[1,2]}`,
) as Record<string, unknown>;

// A canvas that records what was drawn.
function fakeCanvas() {
  const drawn = { texts: [] as { text: string; colour: unknown }[], strokes: 0, outlines: 0 };
  const ctx = {
    font: "",
    fillStyle: "" as unknown,
    strokeStyle: "" as unknown,
    lineWidth: 1,
    textBaseline: "alphabetic" as CanvasTextBaseline,
    textAlign: "start" as CanvasTextAlign,
    save() {},
    restore() {},
    beginPath() {},
    rect() {},
    clip() {},
    moveTo() {},
    lineTo() {},
    fillText(text: string) {
      drawn.texts.push({ text, colour: ctx.fillStyle });
    },
    measureText: (text: string) => ({ width: text.length * 7 }) as TextMetrics,
    stroke() {
      drawn.strokes += 1;
    },
    strokeRect() {
      drawn.outlines += 1;
    },
  };
  return { ctx, drawn };
}
const theme = { textDark: "dark", textLight: "light", baseFontFull: "13px sans", cellHorizontalPadding: 8 };
// Wide enough for every text below; the narrow cell is a case of its own.
const rect = { x: 0, y: 0, width: 500, height: 40 };

describe("item cell drawing", () => {
  it.each([
    ["m", false, `{"k":"${"v".repeat(44)}...`, "dark", 0],
    ["m", true, "[DELETED]", "light", 1],
    ["l", false, "[1,2]", "dark", 0],
    ["big", false, "12345678901234567890123456789012345678", "dark", 0],
    // DynamoDB's NULL is the NULL placeholder within its outline, the text
    // "null" plain text.
    ["nil", false, "NULL", "light", 0, 1],
    ["word", false, "null", "dark", 0],
    ["s", true, "x", "dark", 1],
  ])("%s (deleted %s) draws %s", (name, deleted, text, colour, strokes, outlines = 0) => {
    const { ctx, drawn } = fakeCanvas();
    drawItemCell({ ctx, theme, rect }, itemCell(row[name], deleted).data);
    expect(drawn.texts).toEqual([{ text, colour }]);
    expect([drawn.strokes, drawn.outlines]).toEqual([strokes, outlines]);
  });

  it("ends a text too long for its cell with an ellipsis and copies every digit", () => {
    const { ctx, drawn } = fakeCanvas();
    // 100 px less the padding holds 12 characters of 7 px: 11 digits and the ellipsis.
    const cell = itemCell(row.big, false);
    drawItemCell({ ctx, theme, rect: { ...rect, width: 100 } }, cell.data);
    expect(drawn.texts).toEqual([{ text: "12345678901…", colour: "dark" }]);
    expect(cell.copyData).toBe("12345678901234567890123456789012345678");
  });

  it("draws nothing for a missing value and copies empty text", () => {
    const { ctx, drawn } = fakeCanvas();
    const cell = itemCell(undefined, false);
    drawItemCell({ ctx, theme, rect }, cell.data);
    expect(drawn.texts).toEqual([]);
    expect(cell.copyData).toBe("");
    expect(cell.data.kind).toBe("any-cell");
  });

  it("kinds, copy texts and a deleted row's lock", () => {
    expect(itemCell(row.m, false)).toMatchObject({ data: { kind: "json-cell" }, copyData: `{"k":"${"v".repeat(60)}"}`, allowOverlay: true });
    expect(itemCell(row.nil, false)).toMatchObject({ data: { kind: "any-cell" }, copyData: "null" });
    expect(itemCell(row.s, true)).toMatchObject({ allowOverlay: false, readonly: true });
  });
});

describe("item cell edits and pastes", () => {
  const edited = (value: unknown, text: string) => itemCellEdit({ ...itemCell(value, false).data, text });
  it.each([
    ["any-cell text stays text", "x", "hello", { value: "hello" }],
    ["any-cell JSON is parsed", "x", '{"a":1}', { value: { a: 1 } }],
    ["the word undefined is text", "x", "undefined", { value: "undefined" }],
    ["an unchanged text stages nothing", "x", "x", undefined],
    ["json-cell takes only JSON", [1], "[1,", undefined],
    ["json-cell unchanged pretty text", [1, 2], "[\n  1,\n  2\n]", undefined],
    ["json-cell new JSON", [1], "[1,2]", { value: [1, 2] }],
  ])("%s", (_name, value, text, expected) => {
    expect(edited(value, text)).toEqual(expected);
  });

  it("keeps every digit of a typed number", () => {
    const result = edited(row.big, "12345678901234567890123456789012345679");
    expect(itemCell(result?.value, false).copyData).toBe("12345678901234567890123456789012345679");
  });

  it("pastes by the same rules", () => {
    const [json, any] = itemCellRenderers as [(typeof itemCellRenderers)[0], (typeof itemCellRenderers)[0]];
    const jsonData = itemCell([1], false).data;
    const anyData = itemCell("x", false).data;
    expect(json.isMatch(itemCell([1], false))).toBe(true);
    expect(any.isMatch(itemCell([1], false))).toBe(false);
    expect(json.onPaste?.("not json", jsonData)).toBeUndefined();
    expect(itemCellEdit(json.onPaste?.('{"a":2}', jsonData) as ItemCellData)).toEqual({ value: { a: 2 } });
    expect(itemCellEdit(any.onPaste?.("plain", anyData) as ItemCellData)).toEqual({ value: "plain" });
  });

  it("the overlay editor reports each text, flags text that is not JSON and is 300 px high", () => {
    const cell = itemCell({ a: 1 }, false);
    const provided = itemCellRenderers[0]?.provideEditor?.(cell);
    const Editor = (provided as { editor: ProvideEditorComponent<ItemCell> }).editor;
    let reported: ItemCell | null = null;
    const props = { value: cell, onChange: (next: ItemCell) => void (reported = next), onFinishedEditing: () => {}, isHighlighted: false };
    render(<Editor {...(props as unknown as Parameters<typeof Editor>[0])} />);
    const box = screen.getByTestId("cell-json-editor") as HTMLTextAreaElement;
    expect(box.value).toBe('{\n  "a": 1\n}');
    expect((box.parentElement as HTMLElement).style.height).toBe("300px");
    fireEvent.change(box, { target: { value: '{"a":' } });
    expect(screen.getByText("Invalid JSON")).toBeTruthy();
    expect((reported as unknown as ItemCell).data.text).toBe('{"a":');
  });
});

describe("item columns", () => {
  it("key icons, menus, grow weights and frozen keys", () => {
    const schema = { pk: { name: "pk", kind: "S" as const }, sk: { name: "sk", kind: "N" as const } };
    const columns = itemColumns(["pk", "sk", "a", "b"], schema);
    expect(columns.map((column) => column.icon)).toEqual([KEY_ICON, KEY_ICON, undefined, undefined]);
    expect(columns.every((column) => column.hasMenu && column.width === 250)).toBe(true);
    expect(columns.map((column) => column.grow)).toEqual([1, 1.25, 1.5, 1.75]);
    expect(frozenColumnCount(schema)).toBe(2);
    expect(frozenColumnCount({ sk: null })).toBe(1);
  });
});
