import type { DataEditorProps } from "@glideapps/glide-data-grid";
import { GridCellKind } from "@glideapps/glide-data-grid";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { Decimal, makeData, makeVector, Table, tableFromIPC, tableToIPC } from "apache-arrow";

import { MARKED_CELL_COLOUR } from "../grid/cellText";
import { isNullCell, NULL_CELL_LABEL } from "../grid/markedCell";
import { COMPACT_ROW_HEIGHT, readRowDensity, ROW_HEIGHT_STORAGE_KEY, setRowDensity } from "../grid/rowHeight";
import { contrastRatio } from "../theme/contrast";
import { UnreadableValue } from "./results";
import { FIRST_ROW_DRAWN_MARK, ResultGrid } from "./ResultGrid";

// The canvas component is replaced by a stand-in that keeps its props.
let editor: DataEditorProps | null = null;
vi.mock("@glideapps/glide-data-grid", async (original) => {
  const { forwardRef, useImperativeHandle } = await import("react");
  return {
    ...(await original<typeof import("@glideapps/glide-data-grid")>()),
    DataEditor: forwardRef((props: DataEditorProps, ref) => {
      editor = props;
      useImperativeHandle(ref, () => ({ focus: () => {}, scrollTo: () => {} }) as never);
      return <div data-testid="grid" />;
    }),
  };
});

afterEach(() => {
  cleanup();
  editor = null;
});

const cell = (column: number, row: number) => editor!.getCellContent([column, row]) as { kind: string; data?: string };

describe("ResultGrid", () => {
  it("shows each value as text, one 200 px column per name", async () => {
    render(<ResultGrid columns={["a", "a", "n"]} rows={[[null, { x: 1n }, 9007199254740993n], [undefined, "<i>t</i>", true]]} />);
    await screen.findByTestId("grid");
    expect(editor!.columns.map((c) => [c.id, c.title, (c as { width: number }).width])).toEqual([
      ["a-0", "a", 200],
      ["a-1", "a", 200],
      ["n-2", "n", 200],
    ]);
    expect([cell(0, 0).data, cell(1, 0).data, cell(2, 0).data, cell(0, 1).data, cell(1, 1).data]).toEqual([
      NULL_CELL_LABEL,
      '{"x":1}',
      "9007199254740993",
      "",
      "<i>t</i>",
    ]);
    expect(editor!.rowHeight).toBe(40);
  });

  it("draws SQL NULL as the NULL placeholder, read and drawn apart from the texts NULL and null, copied as before", async () => {
    render(<ResultGrid columns={["v"]} rows={[[null], ["NULL"], ["null"]]} formatCell={(value) => ({ text: value === null ? "NULL" : String(value) })} />);
    await screen.findByTestId("grid");
    const shown = [0, 1, 2].map((row) => {
      const c = editor!.getCellContent([0, row]) as { data: string; displayData: string; copyData?: string };
      return { read: c.data, drawn: c.displayData, copied: c.copyData ?? c.data, placeholder: isNullCell(c as never) };
    });
    expect(shown).toEqual([
      { read: NULL_CELL_LABEL, drawn: "NULL", copied: "NULL", placeholder: true },
      { read: "NULL", drawn: "NULL", copied: "NULL", placeholder: false },
      { read: "null", drawn: "null", copied: "null", placeholder: false },
    ]);
  });

  it("shows a whole-number 128-bit decimal of an Arrow result as its digits, and a value it cannot read marked", async () => {
    // 12345678901234567890123456789012345678 and -1 as DECIMAL(38, 0), in little-endian words.
    const words = new Uint32Array([0xde38f34e, 0xc4499050, 0xf0023313, 0x0949b0f6, ...new Array(4).fill(0xffffffff)]);
    const big = makeVector(makeData({ type: new Decimal(0, 38, 128), length: 2, data: words }));
    const arrowTable = tableFromIPC(tableToIPC(new Table({ big }), "stream"));
    const { rerender } = render(<ResultGrid columns={["big"]} arrowTable={arrowTable} />);
    await screen.findByTestId("grid");
    expect([cell(0, 0).data, cell(0, 1).data]).toEqual(["12345678901234567890123456789012345678", "-1"]);
    rerender(<ResultGrid columns={["v"]} rows={[[new UnreadableValue("no reader for this layout")]]} />);
    expect(editor!.getCellContent([0, 0])).toMatchObject({
      data: "Cannot show this value: no reader for this layout",
      themeOverride: { textDark: MARKED_CELL_COLOUR },
    });
  });

  it("draws the row height the user chose, at once and after a restart", async () => {
    render(<ResultGrid columns={["a"]} rows={[[1]]} />);
    await screen.findByTestId("grid");
    expect(editor!.rowHeight).toBe(40);
    act(() => setRowDensity("compact"));
    expect(editor!.rowHeight).toBe(COMPACT_ROW_HEIGHT);
    expect(readRowDensity(window.localStorage)).toBe("compact");
    act(() => setRowDensity("comfortable"));
    expect(editor!.rowHeight).toBe(40);
    window.localStorage.removeItem(ROW_HEIGHT_STORAGE_KEY);
  });

  it("draws header icons such as the key marks in a colour the header shows", async () => {
    render(<ResultGrid columns={["a"]} rows={[[1]]} />);
    await screen.findByTestId("grid");
    const theme = editor!.theme as { fgIconHeader: string; bgHeader: string };
    expect(contrastRatio(theme.fgIconHeader, theme.bgHeader)).toBeGreaterThanOrEqual(3);
  });

  it("says so when a result has no columns", () => {
    render(<ResultGrid columns={[]} rows={[]} />);
    expect(screen.getByText("No columns returned.")).toBeTruthy();
  });

  it("reads windows of a large result as rows come into view, and shows failed windows", async () => {
    const fetchWindow = vi.fn(async (offset: number, limit: number) => {
      if (offset >= 400) throw new Error("gone");
      return Array.from({ length: limit }, (_, i) => [offset + i]);
    });
    render(<ResultGrid columns={["n"]} windowedSource={{ rowCount: 1000, complete: true, fetchWindow, overscanRows: 0 }} />);
    await screen.findByTestId("grid");
    expect(cell(0, 5).kind).toBe(GridCellKind.Loading);
    act(() => editor!.onVisibleRegionChanged?.({ x: 0, y: 0, width: 1, height: 30 }, 0, 0, { y: 0 } as never));
    await waitFor(() => expect(cell(0, 5).data).toBe("5"));
    act(() => editor!.onVisibleRegionChanged?.({ x: 0, y: 390, width: 1, height: 30 }, 0, 0, { y: 0 } as never));
    await waitFor(() => expect(cell(0, 405).data).toBe("Failed to load rows"));
    expect(cell(0, 395).data).toBe("395");
    expect(fetchWindow.mock.calls).toEqual([[0, 200], [200, 200], [400, 200]]);
  });

  it("marks the first draw of a result's first row with its values, once per result", async () => {
    const mark = vi.spyOn(performance, "mark");
    const marks = () => mark.mock.calls.filter(([name]) => name === FIRST_ROW_DRAWN_MARK).length;
    // A result whose windows arrive when the test lets them.
    const result = () => {
      const pending: Array<() => void> = [];
      const fetchWindow = (offset: number, limit: number) =>
        new Promise<unknown[][]>((resolve) => pending.push(() => resolve(Array.from({ length: limit }, (_, i) => [offset + i]))));
      return { fetchWindow, deliver: () => act(async () => pending.splice(0).forEach((go) => go())) };
    };
    const first = result();
    const { rerender } = render(<ResultGrid columns={["n"]} windowedSource={{ rowCount: 150, complete: false, fetchWindow: first.fetchWindow }} />);
    await screen.findByTestId("grid");
    expect(cell(0, 0).kind).toBe(GridCellKind.Loading);
    await first.deliver();
    expect(cell(0, 5).data).toBe("5");
    expect(marks()).toBe(0);
    expect(cell(0, 0).data).toBe("0");
    expect(marks()).toBe(1);
    // More rows of the same running result, and later draws: no new mark.
    rerender(<ResultGrid columns={["n"]} windowedSource={{ rowCount: 180, complete: true, fetchWindow: first.fetchWindow }} />);
    await first.deliver();
    expect([cell(0, 0).data, cell(0, 170).data]).toEqual(["0", "170"]);
    expect(marks()).toBe(1);

    const second = result();
    rerender(<ResultGrid columns={["n"]} windowedSource={{ rowCount: 150, complete: false, fetchWindow: second.fetchWindow }} />);
    expect(cell(0, 0).kind).toBe(GridCellKind.Loading);
    expect(marks()).toBe(1);
    await second.deliver();
    expect(cell(0, 0).data).toBe("0");
    expect(marks()).toBe(2);
    expect(performance.getEntriesByName(FIRST_ROW_DRAWN_MARK)).toHaveLength(1);
    mark.mockRestore();
  });
});
