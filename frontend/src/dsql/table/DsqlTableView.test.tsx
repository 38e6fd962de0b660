import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter } from "react-router";

import type { DataGridProps } from "../../lib/grid";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { newDsqlTableTab } from "../../lib/tabs/ids";
import { TabProvider } from "../../lib/tabs/TabProvider";
import type { DsqlTab } from "../../lib/tabs/types";
import { dsqlTabStore } from "../store/tabStore";
import { TestBackend, session, settle } from "../store/testBackend";
import { DsqlTableView } from "./DsqlTableView";
import { changeCount } from "./staged";
import { stagedEditsStore } from "./stagedStore";
import { cellDrawnText, type CellEdit, type TableCell } from "./tableCells";

// The grid is a stand-in that keeps its props: the tests read and edit
// cells as the canvas grid would.
let grid: DataGridProps | null = null;
vi.mock("../../lib/grid", () => ({
  DataGrid: (props: DataGridProps) => {
    grid = props;
    return null;
  },
}));

afterEach(() => {
  cleanup();
  grid = null;
});

const SLOW = { timeout: 15000 };
const COLUMNS = [
  { name: "id", typeName: "int4", annotation: null },
  { name: "note", typeName: "text", annotation: null },
  { name: "kind", typeName: "text", annotation: null },
  { name: "done", typeName: "bool", annotation: null },
  { name: "at", typeName: "timestamp with time zone", annotation: null },
];
const DESCRIPTION = {
  schema: "public",
  name: "items",
  kind: "table",
  columns: [
    { name: "id", typeName: "int4", nullable: false, default: null },
    { name: "note", typeName: "text", nullable: true, default: null },
    { name: "kind", typeName: "text", nullable: false, default: "'standard'::text" },
    { name: "done", typeName: "bool", nullable: true, default: null },
    { name: "at", typeName: "timestamp with time zone", nullable: true, default: null },
  ],
  primaryKey: ["id"],
  indexes: [],
  foreignKeys: [],
  editability: { editable: true, reason: null, keyColumns: ["id"] },
  ddl: "",
};
const page = (rows: (string | null)[][], next: unknown = null) => ({
  columns: COLUMNS,
  rows,
  nextCursor: next,
  displaySql: "",
  estimatedRows: 2,
  editability: { editable: true, reason: null, keyColumns: ["id"] },
});
const ROWS = [
  ["1", "first", "special", "t", "2026-12-19 22:35:38.123456+00"],
  ["2", null, "standard", "f", null],
];

function mount(answers: Record<string, (r: Record<string, unknown>) => unknown> = {}, held: string[] = [], fields: Partial<DsqlTab> = {}) {
  const tab: DsqlTab = { ...newDsqlTableTab({ id: "c1", profileName: "p" }, "public", "items"), ...fields };
  stagedEditsStore.clear(tab.id);
  const backend = new TestBackend(
    {
      get_dsql_session_status: () => session(tab.id, "idle"),
      fetch_dsql_table_page: () => page(ROWS),
      describe_dsql_table: () => DESCRIPTION,
      get_stored_dsql_table_description: () => null,
      load_dsql_catalog: () => ({ tables: [] }),
      preview_dsql_table_changes: () => ({ statements: ["SQL"], incompleteInserts: [], joinsOpenTransaction: false }),
      ...answers,
    },
    held,
  );
  const values = new Map([["corvabel:tabs", JSON.stringify([tab])]]);
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  const client = new QueryClient();
  const view = (shown: boolean) => (
    <IpcProvider client={backend.ipc}>
      <QueryClientProvider client={client}>
        <MemoryRouter initialEntries={[tab.path]}>
          <TabProvider storage={storage}>{shown && <DsqlTableView tab={tab} connectionLabel="r · c · us-east-1" />}</TabProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>
  );
  const utils = render(view(true));
  return { backend, tab, store: dsqlTabStore(backend.ipc), show: (shown: boolean) => utils.rerender(view(shown)) };
}

const pageReads = (backend: TestBackend) => backend.requestsOf("fetch_dsql_table_page");
const cellAt = (column: number, row: number) => grid!.getCellContent(column, row) as TableCell;
// What the editor hands the grid when it ends with `edit`.
function edit(column: number, row: number, change: CellEdit) {
  const cell = cellAt(column, row);
  act(() => grid!.onCellEdited!(column, row, { ...cell, data: { ...cell.data, edit: change } }));
}

describe("the DSQL table view", () => {
  // Said once, in its own place: beside its condition when the filter editor
  // lists the conditions, else on a line of its own under the toolbar;
  // never in the toolbar, whose buttons it would push onto a second line.
  // A column is checked against the table's columns once they are known
  // (the editor's own conditions are a flat list).
  it.each([
    ["a condition's value", "at", "timestamptz", "2024-13-01", "and", "Enter a valid timestamp for at. Expected form: YYYY-MM-DD[ hh:mm[:ss][+hh:mm]]."],
    ["a condition's value", "at", "timestamptz", "2024-13-01", "or", "Enter a valid timestamp for at. Expected form: YYYY-MM-DD[ hh:mm[:ss][+hh:mm]]."],
    ["a condition's column", "ghost", "unknown", "x", "and", 'No column named "ghost". Choose a column from the list.'],
  ])("stays in Filter mode, saying why once, when %s cannot be written as SQL (%s, %s, %s, joined by %s)", async (_what, column, valueType, value, operator, reason) => {
    const first = { kind: "condition", id: "c1", column, operator: "equals", valueType, value, value2: "", values: [] };
    const done = { kind: "condition", id: "c2", column: "done", operator: "equals", valueType: "boolean", value: "true", value2: "", values: [] };
    const where = { kind: "group", id: "g1", operator, conditions: [first, done] };
    mount({}, [], { filterParams: { columns: [], where, sort: null } });
    await waitFor(() => expect(grid).not.toBeNull());
    fireEvent.click(await screen.findByRole("radio", { name: "SQL" }));
    await waitFor(() => expect(screen.getAllByRole("alert").filter((a) => a.textContent?.includes(reason))).toHaveLength(1));
    const toolbar = screen.getByRole("radiogroup", { name: "Input mode" }).parentElement!;
    expect(toolbar.textContent).not.toContain(reason);
    expect(screen.getByTestId("dsql-table-view")).toBeTruthy();
  });

  it("shows booleans as true and false and stages NULL, the default and the empty text as typed values", async () => {
    const { backend, tab, store } = mount();
    await waitFor(() => expect(grid?.rowCount).toBe(2), SLOW);
    await waitFor(() => expect(cellAt(1, 0).data.nullable).toBe(true), SLOW);
    expect(grid!.columns.map((c) => [c.title, c.width])).toEqual([["🔑 id", 200], ["note", 200], ["kind", 200], ["done", 200], ["at", 260]]);
    expect([cellAt(3, 0), cellAt(3, 1), cellAt(1, 1)].map((c) => cellDrawnText(c.data))).toEqual(["true", "false", "NULL"]);

    edit(1, 0, { kind: "null" });
    edit(1, 1, { kind: "empty" });
    fireEvent.click(screen.getByRole("button", { name: "Add row" }));
    await waitFor(() => expect(grid?.rowCount).toBe(3));
    expect([cellAt(0, 0).data.placeholder, cellAt(1, 0).data.placeholder, cellAt(2, 0).data.placeholder]).toEqual(["required", "NULL", "default"]);
    edit(0, 0, { kind: "text", text: "3" });
    edit(2, 0, { kind: "text", text: "tmp" });
    edit(2, 0, { kind: "unset" });
    edit(3, 0, { kind: "text", text: "TRUE" });
    expect(cellAt(2, 0).data.placeholder).toBe("default");

    fireEvent.click(screen.getByRole("button", { name: "Review changes (3)" }));
    await waitFor(() => expect(backend.requestsOf("preview_dsql_table_changes")).toHaveLength(1), SLOW);
    const sent = backend.requestsOf("preview_dsql_table_changes")[0]!;
    expect(sent.inserts).toEqual([
      {
        values: [
          { column: "id", value: "3" },
          { column: "done", value: "t" },
        ],
      },
    ]);
    expect(sent.updates).toEqual([
      { key: [{ column: "id", value: "1" }], set: [{ column: "note", value: null }], loaded: [{ column: "note", value: "first" }] },
      { key: [{ column: "id", value: "2" }], set: [{ column: "note", value: "" }], loaded: [{ column: "note", value: null }] },
    ]);
    await store.closeTab(tab.id);
  });

  it("reads its first page again when shown while it holds one page, not once scrolled further", async () => {
    const { backend, tab, store, show } = mount({ fetch_dsql_table_page: (r) => (r.cursor === null ? page(ROWS, { values: ["2"] }) : page([["3", "x", "y", "t", null]])) });
    await waitFor(() => expect(pageReads(backend)).toHaveLength(1), SLOW);
    show(false);
    show(true);
    await waitFor(() => expect(pageReads(backend)).toHaveLength(2), SLOW);
    await waitFor(() => expect(grid?.hasMoreRows).toBe(true), SLOW);
    act(() => grid!.onEndReached!());
    await waitFor(() => expect(grid?.rowCount).toBe(3), SLOW);
    show(false);
    show(true);
    await act(settle);
    await waitFor(() => expect(grid?.rowCount).toBe(3), SLOW);
    expect(pageReads(backend).map((r) => r.cursor)).toEqual([null, null, { values: ["2"] }]);
    await store.closeTab(tab.id);
  });

  it("downloads the loaded rows, as read, in JSON and CSV alike", async () => {
    const saved: Blob[] = [];
    const create = vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => (saved.push(blob as Blob), "blob:x"));
    const revoke = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => {});
    const { tab, store } = mount();
    await waitFor(() => expect(grid?.rowCount).toBe(2), SLOW);
    edit(1, 0, { kind: "text", text: "staged" });
    fireEvent.click(screen.getByRole("button", { name: "Download JSON" }));
    fireEvent.click(screen.getByRole("button", { name: "Download CSV" }));
    const read = (blob: Blob) =>
      new Promise<string>((resolve) => {
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.readAsText(blob);
      });
    const [json, csv] = await Promise.all(saved.map(read));
    expect(JSON.parse(json!)).toEqual([
      { id: "1", note: "first", kind: "special", done: true, at: "2026-12-19 22:35:38.123456+00" },
      { id: "2", note: null, kind: "standard", done: false, at: null },
    ]);
    expect(csv).toBe("id,note,kind,done,at\n1,first,special,t,2026-12-19 22:35:38.123456+00\n2,,standard,f,");
    create.mockRestore();
    revoke.mockRestore();
    click.mockRestore();
    await store.closeTab(tab.id);
  });

  // psql changed the row after it was loaded: the apply is refused, the
  // reloaded row shows the server's value with the staged change marked as
  // conflicting, and applying waits until the user keeps or discards it.
  it.each([
    ["kept, it is applied over the new value", "Keep my change", { value: "222", changed: true }, 1],
    ["discarded, the row stays as the server has it", "Discard my change", { value: "999", changed: false }, 0],
  ])("a refused change, %s", async (_name, choice, shown, left) => {
    let rows = ROWS;
    const { backend, tab, store } = mount({
      fetch_dsql_table_page: () => page(rows),
      apply_dsql_table_changes: () => ({
        applied: false,
        ownedTransaction: true,
        statementsRun: 1,
        rolledBack: true,
        commitStatus: "rolledBack",
        failedStep: "statement",
        failedStatementIndex: 0,
        rowCountMismatch: { expected: 1, actual: 0 },
      }),
    });
    await waitFor(() => expect(grid?.rowCount).toBe(2), SLOW);
    edit(1, 0, { kind: "text", text: "222" });
    rows = [["1", "999", "special", "t", null], ROWS[1]!];
    fireEvent.click(screen.getByRole("button", { name: "Review changes (1)" }));
    fireEvent.click(await screen.findByRole("button", { name: "Apply 1 change" }, SLOW));
    await waitFor(() => expect(cellAt(1, 0).data.value).toBe("999"), SLOW);
    expect(cellAt(1, 0).data).toMatchObject({ conflict: true, changed: false });
    expect(cellAt(1, 0).allowOverlay).toBe(false);
    expect(screen.getAllByText("1 staged change conflicts with a newer value on the server")).toHaveLength(2);
    expect(screen.getAllByText(/note was "first", now "999"/).length).toBeGreaterThan(0);
    expect((screen.getByRole("button", { name: "Apply 1 change" }) as HTMLButtonElement).disabled).toBe(true);
    expect(backend.requestsOf("apply_dsql_table_changes")).toHaveLength(1);

    fireEvent.click(screen.getAllByRole("button", { name: choice })[0]!);
    await waitFor(() => expect(screen.queryAllByTestId("dsql-conflicts")).toHaveLength(0));
    expect(cellAt(1, 0).data).toMatchObject({ ...shown, conflict: false });
    expect(changeCount(stagedEditsStore.get(tab.id).edits)).toBe(left);
    if (left) {
      await waitFor(() => expect((screen.getByRole("button", { name: "Apply 1 change" }) as HTMLButtonElement).disabled).toBe(false), SLOW);
      expect(backend.requestsOf("preview_dsql_table_changes").at(-1)!.updates).toEqual([
        { key: [{ column: "id", value: "1" }], set: [{ column: "note", value: "222" }], loaded: [{ column: "note", value: "999" }] },
      ]);
    }
    await store.closeTab(tab.id);
  });

  it("reads the rows once after an apply, though the session left a transaction meanwhile", async () => {
    const { backend, tab, store } = mount({}, ["apply_dsql_table_changes"]);
    await waitFor(() => expect(grid?.rowCount).toBe(2), SLOW);
    await act(settle);
    edit(1, 0, { kind: "text", text: "changed" });
    fireEvent.click(screen.getByRole("button", { name: "Review changes (1)" }));
    fireEvent.click(await screen.findByRole("button", { name: "Apply 1 change" }, SLOW));
    await waitFor(() => expect(backend.waiting.some((w) => w.name === "apply_dsql_table_changes")).toBe(true), SLOW);
    const before = pageReads(backend).length;
    await act(async () => {
      backend.emitSession(session(tab.id, "inTransaction"));
      await settle();
      backend.emitSession(session(tab.id, "idle"));
      await settle();
      backend.answer("apply_dsql_table_changes", { applied: true, ownedTransaction: true, statementsRun: 1, rolledBack: false, commitStatus: "committed" });
      await settle();
    });
    await waitFor(() => expect(pageReads(backend).length).toBe(before + 1), SLOW);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(pageReads(backend).length).toBe(before + 1);
    await store.closeTab(tab.id);
  });
});
