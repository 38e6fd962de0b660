import { describe, expect, it } from "vitest";

import { CELL_DRAW_LIMIT, drawCellLine, fitText } from "./cellText";

// Every character 7 px wide.
const measure = (text: string) => [...text].length * 7;
const BIG = "12345678901234567890123456789012345678";

describe("fitting a cell's text", () => {
  it.each([
    ["a text that fits stays whole", "12.50", 70, { text: "12.50", whole: true }],
    ["a text exactly as wide as the room stays whole", "1234567890", 70, { text: "1234567890", whole: true }],
    // 70 px hold 10 characters: 9 leading digits and the ellipsis.
    ["a long number keeps its leading digits", BIG, 70, { text: "123456789…", whole: false }],
    ["line breaks and tabs read as blanks", "a\nb\tc", 70, { text: "a b c", whole: true }],
    ["a cut never splits a character in two", "ab😀😀😀😀😀😀😀😀😀", 28, { text: "ab😀…", whole: false }],
    ["no room shows the ellipsis alone", BIG, 0, { text: "…", whole: false }],
  ])("%s", (_name, text, room, expected) => {
    expect(fitText(text, room, measure)).toMatchObject(expected);
  });

  it("marks a text longer than it draws as cut, even where the room would hold what it draws", () => {
    const long = "9".repeat(CELL_DRAW_LIMIT + 1);
    const fitted = fitText(long, 1e9, measure);
    expect(fitted.whole).toBe(false);
    expect(fitted.text).toBe(`${"9".repeat(CELL_DRAW_LIMIT)}…`);
  });
});

describe("drawing a cell's line", () => {
  function canvas() {
    const drawn: { text: string; x: number; align: CanvasTextAlign }[] = [];
    const ctx = {
      textAlign: "start" as CanvasTextAlign,
      measureText: (text: string) => ({ width: measure(text) }),
      fillText(text: string, x: number) {
        drawn.push({ text, x, align: ctx.textAlign });
      },
    };
    return { ctx, drawn };
  }
  // 116 px less 8 px of padding each side: room for 100 px.
  const rect = { x: 10, width: 116 };

  it.each([
    ["a right-aligned number that fits ends at the right edge", "12.50", "right", "12.50", 10 + 116 - 8 - 35],
    ["a centred text that fits sits in the middle", "ab", "center", "ab", 10 + (116 - 14) / 2],
    ["a right-aligned number too long starts at the left edge, cut at its end", BIG, "right", "1234567890123…", 18],
    ["a text too long starts at the left edge, cut at its end", "x".repeat(40), "left", `${"x".repeat(13)}…`, 18],
  ] as const)("%s", (_name, text, align, shown, x) => {
    const { ctx, drawn } = canvas();
    const where = drawCellLine(ctx, rect, 8, text, align, 20);
    expect(drawn).toEqual([{ text: shown, x, align: "left" }]);
    expect(where).toEqual({ x, width: measure(shown) });
    // The canvas keeps the alignment it had.
    expect(ctx.textAlign).toBe("start");
  });
});
