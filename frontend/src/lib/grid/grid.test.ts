import { describe, expect, it } from "vitest";

import { markerColumnWidth, resolveColumns } from "./columns";
import { allRowsFit, createEndReachedGate, nearEnd, type EndReachedState } from "./endReached";
import { compareNumberTexts } from "./numberText";
import { createRowIdentity } from "./rowIdentity";
import { displayRowsOf, gridOwnsSelectAll, menuTarget, pruneIds, selectionFromGrid } from "./selection";
import { clientOrder, IDENTITY_ORDER } from "./sort";
import { gridColours, tintOver } from "./theme";

const rows = (list: number[]) => ({ toArray: () => list });

describe("number texts", () => {
  it.each([
    ["9007199254740993", "9007199254740992", 1],
    ["12345678901234567890123456789012345678", "12345678901234567890123456789012345677", 1],
    ["-12345678901234567890123456789012345678", "-12345678901234567890123456789012345677", -1],
    ["1.50", "1.5", 0],
    ["0.0", "-0", 0],
    ["1e3", "999", 1],
    ["-0.001", "0", -1],
    ["10", "9", 1],
    [".5", "0.49", 1],
  ])("%s against %s", (a, b, expected) => {
    expect(compareNumberTexts(a, b)).toBe(expected);
  });

  it.each(["", "abc", "1.2.3", "-", "e5", "0x10", "Infinity"])("%j is no number", (text) => {
    expect(compareNumberTexts(text, "1")).toBeUndefined();
  });
});

describe("client order", () => {
  it("sorts numbers exactly and translates every index", () => {
    const texts = ["10", "9", "100"];
    const order = clientOrder(texts.length, (row) => texts[row] ?? "", "asc");
    expect([0, 1, 2].map((display) => texts[order.toData(display)])).toEqual(["9", "10", "100"]);
    // The first shown row is data row 1; the menu must get that record.
    const identity = createRowIdentity({ rowCount: 3, getRowId: (row) => `id-${texts[row]}` });
    const clicked = identity.idOf(order.toData(0));
    expect(clicked).toBe("id-9");
    expect(menuTarget(clicked as string, [])).toEqual({ selection: ["id-9"], rowIds: ["id-9"] });
    expect(order.toDisplay(1)).toBe(0);
  });

  it("keeps integers beyond 2^53 and 38 digits in order; empty first, texts last", () => {
    const texts = ["b", "9007199254740993", "", "99999999999999999999999999999999999999", "9007199254740992", "A", "-1", "a"];
    const asc = clientOrder(texts.length, (row) => texts[row] ?? "", "asc");
    const shown = texts.map((_, display) => texts[asc.toData(display)]);
    expect(shown.slice(0, 5)).toEqual(["", "-1", "9007199254740992", "9007199254740993", "99999999999999999999999999999999999999"]);
    expect(shown.slice(5).map((text) => text?.toLowerCase())).toEqual(["a", "a", "b"]);
    const desc = clientOrder(texts.length, (row) => texts[row] ?? "", "desc");
    expect(texts.map((_, display) => texts[desc.toData(display)])).toEqual([...shown].reverse());
  });
});

describe("row identity", () => {
  it("maps ids and indexes both ways, only inside the rows", () => {
    const plain = createRowIdentity({ rowCount: 3 });
    expect([plain.idOf(2), plain.idOf(3), plain.indexOf("1"), plain.indexOf("3"), plain.indexOf("01")]).toEqual(["2", undefined, 1, undefined, undefined]);
    const keys = ["k0", "k1", "k2"];
    const keyed = createRowIdentity({ rowCount: 3, getRowId: (row) => keys[row] ?? "", getRowIndex: () => 0 });
    // A lookup that does not map back to the id falls back to the table.
    expect(keyed.indexOf("k2")).toBe(2);
    expect(keyed.indexOf("gone")).toBeUndefined();
  });
});

describe("selection", () => {
  const ids = ["a", "b", "c", "d"];
  const identity = createRowIdentity({ rowCount: 4, getRowId: (row) => ids[row] ?? "" });

  it("takes marked rows, else the range, else nothing; focus follows the current cell", () => {
    const order = clientOrder(4, (row) => String(4 - row), "asc"); // shows d, c, b, a
    const current = { cell: [0, 1] as const, range: { y: 1, height: 2 } };
    expect(selectionFromGrid({ current, rows: rows([0]) }, order, identity)).toEqual({ selectedIds: ["d"], focusedId: "c" });
    expect(selectionFromGrid({ current, rows: rows([]) }, order, identity)).toEqual({ selectedIds: ["c", "b"], focusedId: "c" });
    expect(selectionFromGrid({ rows: rows([]) }, order, identity)).toEqual({ selectedIds: [], focusedId: null });
    expect(displayRowsOf(["a", "gone", "d"], order, identity)).toEqual([0, 3]);
  });

  it("drops ids a refresh removed", () => {
    const selected = ["a", "c"];
    const after = createRowIdentity({ rowCount: 2, getRowId: (row) => ["a", "b"][row] ?? "" });
    expect(pruneIds(selected, after)).toEqual(["a"]);
    expect(pruneIds(selected, identity)).toBe(selected);
  });

  it("gives the menu the selection when the clicked row is in it", () => {
    expect(menuTarget("b", ["a", "b"])).toEqual({ selection: ["a", "b"], rowIds: ["a", "b"] });
    expect(menuTarget("c", ["a", "b"])).toEqual({ selection: ["c"], rowIds: ["c"] });
  });

  it("leaves Ctrl+A to a text field inside the grid", () => {
    const root = document.createElement("div");
    const canvas = document.createElement("canvas");
    const search = document.createElement("input");
    root.append(canvas, search);
    expect(gridOwnsSelectAll(canvas, root)).toBe(true);
    expect(gridOwnsSelectAll(search, root)).toBe(false);
    expect(gridOwnsSelectAll(document.body, root)).toBe(false);
    expect(IDENTITY_ORDER.toData(3)).toBe(3);
  });
});

describe("end reached", () => {
  const state = (over: Partial<EndReachedState> = {}): EndReachedState => ({
    rowCount: 5,
    loadedPageCount: 1,
    hasMoreRows: true,
    isLoadingMore: false,
    ...over,
  });

  it("requests once for rows that fit, again only after the counts change", () => {
    const gate = createEndReachedGate();
    const calls: string[] = [];
    const render = (current: EndReachedState) => {
      gate.observe(current);
      if (gate.take(current, allRowsFit(current.rowCount, 40, 600))) calls.push(`${current.rowCount}`);
    };
    render(state());
    render(state());
    render(state({ isLoadingMore: true }));
    render(state({ rowCount: 10, loadedPageCount: 2 }));
    render(state({ rowCount: 10, loadedPageCount: 2 }));
    render(state({ rowCount: 10, loadedPageCount: 2, hasMoreRows: false }));
    expect(calls).toEqual(["5", "10"]);
  });

  it("is due within the threshold of the end", () => {
    expect([nearEnd(79, 100, 20), nearEnd(80, 100, 20)]).toEqual([false, true]);
    expect(allRowsFit(16, 40, 600)).toBe(false);
  });
});

describe("columns and colours", () => {
  it("remembers dragged widths, marks the sorted column, stands in while empty", () => {
    const columns = resolveColumns([{ title: "a", grow: 2 }, { id: "b", title: "b", hasMenu: true }], new Map([["a:0", 90]]), { columnId: "b", direction: "desc" }, false);
    expect(columns).toEqual([
      { id: "a:0", title: "a", width: 90, hasMenu: false },
      { id: "b", title: "b ↓", width: 250, hasMenu: true },
    ]);
    expect(resolveColumns([], new Map(), null, true)).toEqual([{ id: "__placeholder__", title: "Loading...", width: 250, hasMenu: false }]);
  });

  it.each([
    [0, 32],
    [99_999, 51],
    [100_000, 58],
    [12_345_678, 72],
  ])("a gutter for %i rows is %i px wide, so the numbers keep their size", (rows, width) => {
    expect(markerColumnWidth(rows)).toBe(width);
  });

  it("takes the theme's own values over the defaults", () => {
    expect(gridColours(false, () => "").accent).toBe("rgba(42, 92, 179, 0.4)");
    expect(gridColours(true, (name) => (name === "--color-primary" ? "#ff0000" : "")).accent).toBe("rgba(255, 0, 0, 0.6)");
    expect(gridColours(false, (name) => (name === "--grid-updated-row" ? " red " : "")).updatedRow).toBe("red");
    expect(tintOver("rgba(36, 150, 90, 0.13)", "#ffffff")).toBe("rgb(227, 241, 234)");
    expect(tintOver("red", "#ffffff")).toBe("red");
  });
});
