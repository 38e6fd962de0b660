import type { DataEditorProps, GridCell } from "@glideapps/glide-data-grid";
import { GridCellKind } from "@glideapps/glide-data-grid";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";

import { MenuShortcutProvider } from "../menu/MenuShortcutProvider";
import { InspectorTool } from "../dock/InspectorTool";
import { newTableTab } from "../tabs/ids";
import { SecondarySidebarProvider } from "../tabs/SecondarySidebarProvider";
import { TabProvider } from "../tabs/TabProvider";
import { IpcClient } from "../ipc/client";
import { FakeTransport } from "../ipc/fakeTransport";
import { IpcProvider } from "../ipc/IpcProvider";

import { MARKED_CELL_COLOUR } from "./cellText";
import DataGrid from "./DataGrid";
import type { DataGridProps, RowMenuArgs } from "./types";

// The canvas component is replaced by a stand-in that keeps its props, so
// the tests drive it with display positions as the real one would.
let editor: DataEditorProps | null = null;
const scrolls: unknown[][] = [];
vi.mock("@glideapps/glide-data-grid", async (original) => {
  const { forwardRef, useImperativeHandle } = await import("react");
  return {
    ...(await original<typeof import("@glideapps/glide-data-grid")>()),
    DataEditor: forwardRef((props: DataEditorProps, ref) => {
      editor = props;
      useImperativeHandle(ref, () => ({ focus: () => {}, scrollTo: (...args: unknown[]) => void scrolls.push(args) }) as never);
      // Its accessibility table's header cells, as the component draws them.
      return (
        <>
          <input aria-label="Search" />
          <table role="grid">
            <thead>
              <tr>
                {props.columns.map((column) => (
                  <th key={column.id ?? column.title} role="columnheader">
                    {column.title}
                  </th>
                ))}
              </tr>
            </thead>
          </table>
        </>
      );
    }),
  };
});

afterEach(cleanup);

const grid = () => {
  if (!editor) throw new Error("grid not rendered");
  return editor;
};
const textCell = (text: string): GridCell => ({ kind: GridCellKind.Text, data: text, displayData: text, allowOverlay: true });
const cellEvent = (over: Record<string, unknown> = {}) =>
  ({ bounds: { x: 0, y: 0, width: 10, height: 10 }, localEventX: 1, localEventY: 2, ctrlKey: false, metaKey: false, preventDefault: () => {}, ...over }) as never;

function table(texts: string[], over: Partial<DataGridProps> = {}): DataGridProps {
  return {
    columns: [{ id: "n", title: "n", hasMenu: true }],
    rowCount: texts.length,
    getCellContent: (_column, row) => textCell(texts[row] ?? ""),
    getRowId: (row) => `r-${texts[row]}`,
    getRowData: (row) => ({ n: texts[row] }),
    ...over,
  };
}

function sortAscending() {
  act(() => grid().onHeaderMenuClick?.(0, { x: 0, y: 0, width: 100, height: 30 }));
  fireEvent.click(screen.getByRole("menuitemradio", { name: "Sort Ascending" }));
}

describe("DataGrid", () => {
  it("starts the canvas grid at the size its place on the page has", () => {
    // jsdom lays nothing out: the place is given its size here.
    const width = vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(900);
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(420);
    try {
      render(<DataGrid {...table(["a"])} />);
      expect(grid().initialSize).toEqual([900, 420]);
    } finally {
      width.mockRestore();
      height.mockRestore();
    }
  });

  it("sorts 10, 9, 100 as numbers and hands the menu the row shown first", () => {
    const menus: RowMenuArgs[] = [];
    render(<DataGrid {...table(["10", "9", "100"], { contextMenu: { render: (args) => (menus.push(args), null) } })} />);
    sortAscending();
    expect([0, 1, 2].map((row) => (grid().getCellContent([0, row]) as { data: string }).data)).toEqual(["9", "10", "100"]);
    expect(grid().columns[0]?.title).toBe("n ↑");
    act(() => grid().onCellContextMenu?.([0, 0], cellEvent()));
    expect(menus.at(-1)).toMatchObject({ rowId: "r-9", rowIndex: 1, row: { n: "9" }, selectedRowIds: ["r-9"], selectedRows: [{ n: "9" }] });
  });

  it("answers reads past the rows with an empty cell, and a new read or scope starts unsorted at the top", () => {
    const texts = ["10", "9", "100"];
    const strict = (resetKey: string, scopeKey: string, rows = texts) =>
      table(rows, {
        getCellContent: (_column, row) => {
          if (row >= rows.length) throw new Error(`row ${row} of ${rows.length}`);
          return textCell(rows[row] as string);
        },
        sorting: { resetKey },
        selection: { scopeKey },
      });
    const shown = () => [0, 1, 2].map((row) => (grid().getCellContent([0, row]) as { data: string }).data);
    const { rerender } = render(<DataGrid {...strict("scan:a", "t:scan")} />);
    sortAscending();
    expect(shown()).toEqual(["9", "10", "100"]);
    // The canvas still asks for the range it drew before the rows shrank.
    rerender(<DataGrid {...strict("scan:a", "t:scan", ["10"])} />);
    expect((grid().getCellContent([0, 150]) as { data: string }).data).toBe("");
    expect((grid().getCellContent([3, 0]) as { data: string }).data).toBe("");
    rerender(<DataGrid {...strict("scan:a", "t:scan")} />);
    expect(shown()).toEqual(["9", "10", "100"]);
    rerender(<DataGrid {...strict("query:b", "t:scan")} />);
    expect(shown()).toEqual(texts);
    expect(grid().columns[0]?.title).toBe("n");
    sortAscending();
    scrolls.length = 0;
    rerender(<DataGrid {...strict("query:b", "t:query")} />);
    expect(shown()).toEqual(texts);
    expect(scrolls).toEqual([[0, 0]]);
  });

  it("shows the order its owner keeps on the header, in its title and aria-sort", async () => {
    const two = { columns: [{ id: "n", title: "n", hasMenu: true }, { id: "m", title: "m", hasMenu: true }] };
    const owned = (current: { columnId: string; direction: "asc" | "desc" } | null) =>
      table(["1", "2"], { ...two, sorting: { mode: "remote", resetKey: "copy", current } });
    const headers = () => screen.getAllByRole("columnheader").map((th) => `${th.textContent}:${th.getAttribute("aria-sort") ?? ""}`);
    const { rerender } = render(<DataGrid {...owned({ columnId: "m", direction: "desc" })} />);
    await waitFor(() => expect(headers()).toEqual(["n:", "m ↓:descending"]));
    rerender(<DataGrid {...owned({ columnId: "n", direction: "asc" })} />);
    await waitFor(() => expect(headers()).toEqual(["n ↑:ascending", "m:"]));
    rerender(<DataGrid {...owned(null)} />);
    await waitFor(() => expect(headers()).toEqual(["n:", "m:"]));
  });

  it("edits the row the editor opened on, even after the order changed", () => {
    const onCellEdited = vi.fn();
    const { rerender } = render(<DataGrid {...table(["b", "a"], { onCellEdited })} />);
    sortAscending();
    act(() => grid().onCellActivated?.([0, 0])); // shows "a", data row 1
    // A refresh puts a new row in front while the editor is open.
    rerender(<DataGrid {...table(["0", "b", "a"], { onCellEdited })} />);
    act(() => grid().onCellEdited?.([0, 0], textCell("edited") as never));
    expect(onCellEdited).toHaveBeenCalledWith(0, 2, expect.objectContaining({ data: "edited" }));
  });

  it("reports the smaller set when a refresh drops a selected row", () => {
    const onSelectionChange = vi.fn();
    const selection = { selectedRowIds: ["r-a", "r-c"], onSelectionChange };
    const { rerender } = render(<DataGrid {...table(["a", "b", "c"], { selection })} />);
    expect(onSelectionChange).not.toHaveBeenCalled();
    rerender(<DataGrid {...table(["a", "b"], { selection })} />);
    expect(onSelectionChange).toHaveBeenLastCalledWith(["r-a"]);
  });

  it("marks the selection the screen holds for a new scope", () => {
    const held = (ids: string[], scopeKey: string) =>
      table(["a", "b", "c"], { selection: { selectedRowIds: ids, onSelectionChange: () => {}, focusedRowId: null, scopeKey } });
    const { rerender } = render(<DataGrid {...held(["r-a"], "t:scan")} />);
    expect(grid().gridSelection?.rows.toArray()).toEqual([0]);
    rerender(<DataGrid {...held(["r-c"], "t:query")} />);
    expect(grid().gridSelection?.rows.toArray()).toEqual([2]);
    rerender(<DataGrid {...held([], "t:scan")} />);
    expect(grid().gridSelection?.rows.toArray()).toEqual([]);
  });

  it("toggles a row on Ctrl-click and ignores the component's own change for it", () => {
    const onSelectionChange = vi.fn();
    render(<DataGrid {...table(["a", "b", "c"], { selection: { onSelectionChange } })} />);
    const root = screen.getByLabelText("Search").parentElement as HTMLElement;
    fireEvent.mouseDown(root, { ctrlKey: true, button: 0 });
    act(() => grid().onGridSelectionChange?.({ columns: grid().gridSelection!.columns, rows: grid().gridSelection!.rows, current: { cell: [0, 2], range: { x: 0, y: 2, width: 1, height: 1 }, rangeStack: [] } }));
    act(() => grid().onCellClicked?.([0, 1], cellEvent({ ctrlKey: true })));
    expect(onSelectionChange).toHaveBeenLastCalledWith(["r-b"]);
    expect(grid().gridSelection?.rows.toArray()).toEqual([1]);
  });

  it("asks for the next page once per row and page count", () => {
    const onEndReached = vi.fn();
    const texts = Array.from({ length: 100 }, (_, i) => String(i));
    const props = table(texts, { hasMoreRows: true, loadedPageCount: 1, onEndReached });
    const { rerender } = render(<DataGrid {...props} />);
    act(() => grid().onVisibleRegionChanged?.({ x: 0, y: 40, width: 1, height: 30 }, 0, 0, {} as never));
    expect(onEndReached).not.toHaveBeenCalled();
    act(() => grid().onVisibleRegionChanged?.({ x: 0, y: 60, width: 1, height: 30 }, 0, 0, {} as never));
    act(() => grid().onVisibleRegionChanged?.({ x: 0, y: 70, width: 1, height: 30 }, 0, 0, {} as never));
    expect(onEndReached).toHaveBeenCalledTimes(1);
    rerender(<DataGrid {...table([...texts, "100"], { hasMoreRows: true, loadedPageCount: 2, onEndReached })} />);
    act(() => grid().onVisibleRegionChanged?.({ x: 0, y: 70, width: 1, height: 30 }, 0, 0, {} as never));
    expect(onEndReached).toHaveBeenCalledTimes(2);
  });

  it("selects every row on Ctrl+A, but not from the search field", () => {
    const onSelectionChange = vi.fn();
    render(<DataGrid {...table(["a", "b"], { selection: { onSelectionChange } })} />);
    const search = screen.getByLabelText("Search");
    search.focus();
    fireEvent.keyDown(search, { key: "a", ctrlKey: true });
    expect(onSelectionChange).not.toHaveBeenCalled();
    const root = search.parentElement as HTMLElement;
    root.focus();
    fireEvent.keyDown(root, { key: "a", ctrlKey: true });
    expect(onSelectionChange).toHaveBeenLastCalledWith(["r-a", "r-b"]);
  });

  it("sends the focused row to the inspector of the active tab", () => {
    const tab = newTableTab({ name: "A", arn: "arn:a", profile: "p" });
    const values = new Map([
      ["corvabel:tabs", JSON.stringify([tab])],
      ["corvabel:activeTab", JSON.stringify(tab.id)],
    ]);
    const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
    const getMetadata = vi.fn(() => ({ tableArn: "arn:a" }));
    render(
      <IpcProvider client={new IpcClient(new FakeTransport())}>
        <QueryClientProvider client={new QueryClient()}>
          <MemoryRouter>
            <TabProvider storage={storage}>
              <SecondarySidebarProvider>
                <DataGrid {...table(["<b>x</b>", "y"], { inspector: { enabled: true, getMetadata } })} />
                <InspectorTool />
              </SecondarySidebarProvider>
            </TabProvider>
          </MemoryRouter>
        </QueryClientProvider>
      </IpcProvider>,
    );
    act(() => grid().onCellClicked?.([0, 0], cellEvent()));
    act(() => grid().onCellClicked?.([0, 0], cellEvent()));
    expect(screen.getByText("Row Data")).toBeTruthy();
    expect(screen.getByTestId("inspector-display").querySelector("pre")?.textContent).toContain('"n": "<b>x</b>"');
    expect(getMetadata).toHaveBeenCalledTimes(1);
    expect(getMetadata).toHaveBeenCalledWith({ n: "<b>x</b>" }, "r-<b>x</b>", 0);
    // Cleared, it takes the focused row again at the next click on it.
    act(() => screen.getByRole("button", { name: "Clear inspector data" }).click());
    expect(screen.getByText("No item selected")).toBeTruthy();
    act(() => grid().onCellClicked?.([0, 0], cellEvent()));
    expect(screen.getByTestId("inspector-display").querySelector("pre")?.textContent).toContain('"n": "<b>x</b>"');
  });

  it("empties the inspector once a result grid shows another result than the row's", () => {
    const tab = newTableTab({ name: "A", arn: "arn:a", profile: "p" });
    const values = new Map([
      ["corvabel:tabs", JSON.stringify([tab])],
      ["corvabel:activeTab", JSON.stringify(tab.id)],
    ]);
    const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
    const view = (scopeKey: string) => (
      <IpcProvider client={new IpcClient(new FakeTransport())}>
        <QueryClientProvider client={new QueryClient()}>
          <MemoryRouter>
            <TabProvider storage={storage}>
              <SecondarySidebarProvider>
                <DataGrid {...table(["x", "y"], { inspector: { enabled: true }, selection: { enabled: true, scopeKey, clearSelectionOnScopeChange: true } })} />
                <InspectorTool />
              </SecondarySidebarProvider>
            </TabProvider>
          </MemoryRouter>
        </QueryClientProvider>
      </IpcProvider>
    );
    const { rerender } = render(view("run-1"));
    act(() => grid().onCellClicked?.([0, 0], cellEvent()));
    expect(screen.getByTestId("inspector-display").textContent).toContain('"n": "x"');
    // The same result drawn again keeps it; the next run's result does not.
    rerender(view("run-1"));
    expect(screen.getByTestId("inspector-display").textContent).toContain('"n": "x"');
    rerender(view("run-2"));
    expect(screen.getByText("No item selected")).toBeTruthy();
  });

  it("answers the menu's Select All while it has focus, not from its search field", async () => {
    const transport = new FakeTransport();
    const onSelectionChange = vi.fn();
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <MenuShortcutProvider>
          <DataGrid {...table(["a", "b"], { selection: { onSelectionChange } })} />
        </MenuShortcutProvider>
      </IpcProvider>,
    );
    await act(async () => {});
    const search = screen.getByLabelText("Search");
    search.focus();
    act(() => transport.emit("menu_select_all"));
    expect(onSelectionChange).not.toHaveBeenCalled();
    (search.parentElement as HTMLElement).focus();
    act(() => transport.emit("menu_select_all"));
    expect(onSelectionChange).toHaveBeenLastCalledWith(["r-a", "r-b"]);
  });

  it("asks for the next page without scrolling when every row fits, once", () => {
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    try {
      const onEndReached = vi.fn();
      const props = table(["a", "b", "c", "d", "e"], { hasMoreRows: true, loadedPageCount: 1, onEndReached });
      const { rerender } = render(<DataGrid {...props} />);
      rerender(<DataGrid {...props} />);
      rerender(<DataGrid {...props} isLoadingMore />);
      expect(onEndReached).toHaveBeenCalledTimes(1);
    } finally {
      height.mockRestore();
    }
  });
  it("shows a cell the screen cannot make as a marked cell with the reason, and sorts past it", () => {
    const texts = ["b", "bad", "a"];
    render(
      <DataGrid
        {...table(texts, {
          getCellContent: (_column, row) => {
            if (texts[row] === "bad") throw new Error("Invalid mix of BigInt and other type in multiplication.");
            return textCell(texts[row]!);
          },
        })}
      />,
    );
    const marked = "Cannot show this value: Invalid mix of BigInt and other type in multiplication.";
    expect(grid().getCellContent([0, 1])).toMatchObject({ kind: GridCellKind.Text, data: marked, displayData: marked, themeOverride: { textDark: MARKED_CELL_COLOUR } });
    sortAscending();
    expect([0, 1, 2].map((row) => (grid().getCellContent([0, row]) as { data: string }).data)).toEqual(["a", "b", marked]);
  });

  describe("drawing cells", () => {
    // A canvas that records the texts drawn, each character 7 px wide.
    function canvas() {
      const drawn: { text: string; x: number; colour: unknown }[] = [];
      const ctx = {
        font: "",
        fillStyle: "" as unknown,
        textAlign: "start" as CanvasTextAlign,
        textBaseline: "middle" as CanvasTextBaseline,
        save() {},
        restore() {},
        beginPath() {},
        rect() {},
        clip() {},
        measureText: (text: string) => ({ width: text.length * 7, actualBoundingBoxAscent: 0, actualBoundingBoxDescent: 0 }),
        fillText(text: string, x: number) {
          drawn.push({ text, x, colour: ctx.fillStyle });
        },
      };
      return { ctx, drawn };
    }
    const BIG = "12345678901234567890123456789012345678";
    // 216 px less 8 px of padding each side hold 28 characters.
    const draw = (cell: GridCell, content: () => void = () => {}) => {
      const { ctx, drawn } = canvas();
      const theme = { textDark: "dark", cellHorizontalPadding: 8, baseFontFull: "13px test" };
      grid().drawCell!({ ctx, cell, theme, rect: { x: 0, y: 0, width: 216, height: 40 } } as never, content);
      return drawn;
    };

    it.each([
      ["a right-aligned number that fits ends at the right edge", { contentAlign: "right" }, "12.50", "12.50", 208 - 35],
      ["a right-aligned number too long keeps its leading digits, cut at its end", { contentAlign: "right" }, BIG, "123456789012345678901234567…", 8],
      ["a text too long is cut at its end", {}, `${"x".repeat(60)}`, `${"x".repeat(27)}…`, 8],
      ["a text of lines shows them on one line", {}, "a\nb", "a b", 8],
    ] as const)("%s", (_name, over, text, shown, x) => {
      render(<DataGrid {...table(["a"])} />);
      expect(draw({ ...textCell(text), ...over })).toEqual([{ text: shown, x, colour: "dark" }]);
    });

    it("draws other cells as they draw themselves, and says why when one cannot be drawn", () => {
      render(<DataGrid {...table(["a"])} />);
      const custom = { kind: GridCellKind.Custom, data: {}, copyData: "", allowOverlay: false } as GridCell;
      const content = vi.fn();
      expect(draw(custom, content)).toEqual([]);
      expect(content).toHaveBeenCalledTimes(1);
      const failing = draw(custom, () => {
        throw new Error("no such value");
      });
      expect(failing).toEqual([{ text: "Cannot show this value: no …", x: 8, colour: MARKED_CELL_COLOUR }]);
    });
  });
});
