import type { DataEditorProps } from "@glideapps/glide-data-grid";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { currentCompletions, startCompletion } from "@codemirror/autocomplete";
import { EditorView } from "@codemirror/view";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter } from "react-router";

import { newDsqlConsoleTab } from "../../lib/tabs/ids";
import { TabProvider } from "../../lib/tabs/TabProvider";
import type { DsqlTab } from "../../lib/tabs/types";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { dsqlTabStore } from "../store/tabStore";
import { TestBackend, resultSummary, runStatus, session, settle, statement } from "../store/testBackend";
import { DsqlConsole } from "./DsqlConsole";

// jsdom has no layout: the editor measures text ranges and observes sizes.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

// The canvas grid is replaced by a stand-in that keeps its props, so a test
// reads the cells it would draw. Like the grid's table of the rows on screen,
// `settled` reads the first 200 rows' cells only once the props stood still
// for 200 ms.
let grid: DataEditorProps | null = null;
let settled: Array<string | undefined> = [];
vi.mock("@glideapps/glide-data-grid", async (original) => {
  const { forwardRef, useEffect, useImperativeHandle } = await import("react");
  return {
    ...(await original<typeof import("@glideapps/glide-data-grid")>()),
    DataEditor: forwardRef((props: DataEditorProps, ref) => {
      grid = props;
      useEffect(() => {
        const read = () =>
          (settled = Array.from({ length: Math.min(props.rows, 200) }, (_, row) => (props.getCellContent([0, row]) as { data?: string }).data));
        const timer = setTimeout(read, 200);
        return () => clearTimeout(timer);
      });
      useImperativeHandle(ref, () => ({ focus: () => {}, scrollTo: () => {}, updateCells: () => {} }) as never);
      return <div data-testid="grid" />;
    }),
  };
});
const drawn = (row: number) => (grid && row < grid.rows ? (grid.getCellContent([0, row]) as { data?: string }).data : undefined);

const SLOW = { timeout: 15000 };
const SCRIPT = "select 1;\nselect 2;\ninsert into t values (1);";

afterEach(() => {
  cleanup();
  grid = null;
  settled = [];
});

function mount(answers: Record<string, (r: Record<string, unknown>) => unknown>, held: string[] = []) {
  const backend = new TestBackend({ get_dsql_session_status: () => session(tab.id, "idle"), ...answers }, held);
  const tab: DsqlTab = { ...newDsqlConsoleTab({ id: "c1", profileName: "p" }, "prod", []), queryText: SCRIPT };
  const values = new Map([["corvabel:tabs", JSON.stringify([tab])]]);
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  render(
    <IpcProvider client={backend.ipc}>
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter initialEntries={[tab.path]}>
          <TabProvider storage={storage}>
            <DsqlConsole tab={tab} connectionId="c1" />
          </TabProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>,
  );
  return { backend, tab, store: dsqlTabStore(backend.ipc) };
}

const editor = () => document.querySelector(".cm-content") as HTMLElement;
const press = (key: string, shift = false) =>
  fireEvent.keyDown(editor(), { key, code: key, keyCode: key === "Enter" ? 13 : 0, ctrlKey: true, shiftKey: shift });

// A script run whose one statement is still running, over a back end that
// reads any window of numbered rows; `running` is the run's status with
// that statement's result so far.
async function runningScript() {
  const mounted = mount(
    { read_dsql_result_window: (r) => ({ rows: Array.from({ length: Number(r.limit) }, (_, i) => [String(Number(r.offset) + i)]) }) },
    ["run_dsql_script"],
  );
  await waitFor(() => expect(editor()).toBeTruthy(), SLOW);
  press("Enter");
  await act(settle);
  const running = (result?: ReturnType<typeof resultSummary>) =>
    runStatus(mounted.tab.id, "r1", "running", { statements: [statement(0, { state: "running", commandTag: "", ...(result ? { result } : {}) })] });
  mounted.backend.answer("run_dsql_script", running());
  await act(settle);
  return { ...mounted, running };
}

describe("the DSQL console", () => {
  it("previews the run target, runs with Mod-Enter and Shift-Mod-Enter, and sends the tab's row limit", async () => {
    const { backend, tab, store } = mount(
      {
        get_dsql_run_target: () => ({
          statements: [{ index: 0, kind: "select", range: { start: 0, end: 9 }, startLine: 1, endLine: 1 }],
          description: "Statement 1 of 3",
          fromSelection: false,
        }),
      },
      ["run_dsql_script"],
    );
    await waitFor(() => expect(editor()).toBeTruthy(), SLOW);
    expect(await screen.findByText("Statement 1 of 3", {}, SLOW)).toBeTruthy();
    expect(backend.requestsOf("get_dsql_run_target")[0]).toEqual({ script: SCRIPT, cursor: 0, selection: null, runAll: false, rowLimit: null });

    press("Enter");
    await act(settle);
    expect(backend.requestsOf("run_dsql_script")).toEqual([
      { tabId: tab.id, connectionId: "c1", target: { script: SCRIPT, cursor: 0, selection: null, runAll: false, rowLimit: 100 } },
    ]);
    expect(screen.getByText("Running…")).toBeTruthy();
    // A second run while the first starts is refused.
    press("Enter", true);
    await act(settle);
    expect(backend.requestsOf("run_dsql_script")).toHaveLength(1);
    backend.answer("run_dsql_script", runStatus(tab.id, "r1", "completed", { statements: [statement(0, { result: resultSummary("res-0", { rowCount: 0 }) })] }));
    await act(settle);
    press("Enter", true);
    await act(settle);
    expect(backend.requestsOf("run_dsql_script")[1]!.target).toEqual({ script: SCRIPT, cursor: 0, selection: null, runAll: true, rowLimit: 100 });
    // A result with no rows shows an empty grid without reading.
    expect(backend.requestsOf("read_dsql_result_window")).toEqual([]);
    await store.closeTab(tab.id);
  });

  it("publishes the table under the cursor from the connection's catalogue", async () => {
    const { backend, tab, store } = mount({
      load_dsql_catalog: () => ({ tables: [{ schema: "app", name: "t" }, { schema: "public", name: "t" }, { schema: "app", name: "u" }] }),
    });
    await waitFor(() => expect(editor()).toBeTruthy(), SLOW);
    // The cursor at "select" names no table: the script's first INTO names one.
    await waitFor(() => expect(store.getTabState(tab.id).tableUnderCursor).toEqual({ schema: "public", table: "t" }), SLOW);
    expect(store.getTabState(tab.id).statementTables).toEqual([{ schema: "public", table: "t" }]);
    expect(backend.requestsOf("load_dsql_catalog")).toEqual([{ connectionId: "c1", refresh: false }]);
    await store.closeTab(tab.id);
  });

  it("completes the columns of the statement's tables, stored first and fresh once described", async () => {
    const column = (name: string, typeName: string) => ({ name, typeName, nullable: true });
    const { backend, tab, store } = mount({
      load_dsql_catalog: () => ({ tables: [{ schema: "app", name: "orders" }, { schema: "public", name: "t" }] }),
      get_stored_dsql_table_description: (r) =>
        r.table === "orders" ? { description: { schema: "app", name: "orders", columns: [column("old_total", "int4")] }, loadedAt: "2026-01-01T00:00:00Z" } : null,
      describe_dsql_table: (r) => ({ schema: r.schema, name: r.table, columns: r.table === "orders" ? [column("total", "numeric"), column("placed_at", "timestamptz")] : [column("x", "int4")] }),
    });
    await waitFor(() => expect(editor()).toBeTruthy(), SLOW);
    const view = EditorView.findFromDOM(document.querySelector(".cm-editor") as HTMLElement)!;
    const text = "SELECT  FROM app.orders o JOIN t ON true";
    act(() => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, selection: { anchor: 7 } }));
    await waitFor(() => expect(backend.requestsOf("describe_dsql_table").map((r) => r.table).sort()).toEqual(["orders", "t"]), SLOW);
    // A plain word: the columns of both tables, with their types.
    act(() => void view.dispatch({ changes: { from: 7, insert: "p" }, selection: { anchor: 8 } }));
    act(() => void startCompletion(view));
    await waitFor(() => expect(currentCompletions(view.state).map((c) => c.label)).toContain("placed_at"), SLOW);
    expect(currentCompletions(view.state).find((c) => c.label === "placed_at")?.detail).toBe("timestamptz");
    // A qualified name: that table's columns from the catalogue.
    act(() => void view.dispatch({ changes: { from: 7, to: 8, insert: "app.orders." }, selection: { anchor: 18 } }));
    act(() => void startCompletion(view));
    await waitFor(() => expect(currentCompletions(view.state).map((c) => c.label)).toEqual(expect.arrayContaining(["total", "placed_at"])), SLOW);
    expect(currentCompletions(view.state).map((c) => c.label)).not.toContain("x");
    expect(currentCompletions(view.state).map((c) => c.label)).not.toContain("old_total");
    await store.closeTab(tab.id);
  });

  it("reads up to 1,000 rows whole and more by windows, and explains a unique violation", async () => {
    const run = runStatus("", "r1", "failed", {
      statements: [
        statement(0, { result: resultSummary("res-a", { rowCount: 1000 }) }),
        statement(1, { result: resultSummary("res-b", { rowCount: 1001 }) }),
        statement(2, {
          state: "failed",
          commandTag: "",
          span: { index: 2, kind: "insert", range: { start: 20, end: 45 }, startLine: 3, endLine: 3 },
          error: { kind: "database", sqlState: "23505", message: 'duplicate key value violates unique constraint "t_pkey"', scriptPosition: 20 },
        }),
      ],
    });
    const { backend, tab, store } = mount({
      run_dsql_script: () => ({ ...run, tabId: tab.id }),
      read_dsql_result_window: (r) => ({ rows: Array.from({ length: Number(r.limit) }, (_, i) => [String(i)]) }),
    });
    await waitFor(() => expect(editor()).toBeTruthy(), SLOW);
    press("Enter", true);
    // The failed statement is selected first, with its explanation and position.
    const alert = await screen.findByTestId("dsql-error", {}, SLOW);
    expect(alert.textContent).toContain('duplicate key value violates unique constraint "t_pkey"');
    expect(alert.textContent).toContain("Statement 3 of 3");
    expect(alert.textContent).toContain("Line 3, column 1");
    expect(document.querySelector(".cm-dsql-error-word")?.textContent).toBe("insert");

    fireEvent.click(screen.getByRole("tab", { name: "1 · SELECT · 1,000 rows" }));
    await waitFor(() => expect(screen.getByTestId("dsql-rows").dataset.read).toBe("whole"), SLOW);
    expect(backend.requestsOf("read_dsql_result_window")).toEqual([{ resultId: "res-a", offset: 0, limit: 1000 }]);

    fireEvent.click(screen.getByRole("tab", { name: "2 · SELECT · 1,001 rows" }));
    await waitFor(() => expect(screen.getByTestId("dsql-rows").dataset.read).toBe("windows"), SLOW);
    expect(screen.getByTestId("dsql-summary").textContent).toBe("1,001 rows");
    await store.closeTab(tab.id);
    expect(backend.requestsOf("ack_dsql_result").map((r) => r.resultId)).toEqual(["res-a", "res-b"]);
  });

  it("shows the first rows of a result while the rest streams in", async () => {
    const { backend, tab, store, running } = await runningScript();
    // The paced updates of the running statement, its stored rows so far, come
    // faster than the grid's row table settles.
    let rowCount = 0;
    const ticker = setInterval(() => {
      rowCount += 3000;
      act(() => backend.emitRun(running(resultSummary("res-big", { rowCount, complete: false, sortable: false })), true));
    }, 150);
    try {
      await waitFor(() => expect(settled[0]).toBe("0"), SLOW);
      expect(settled[199]).toBe("199");
      expect(screen.getByTestId("dsql-summary").textContent).toMatch(/^[\d,]+ rows so far$/);
    } finally {
      clearInterval(ticker);
    }
    expect(drawn(0)).toBe("0");
    expect(backend.requestsOf("read_dsql_result_window")[0]).toEqual({ resultId: "res-big", offset: 0, limit: 200 });
    await store.closeTab(tab.id);
  });

  it("lists a statement's notices in Messages while it runs and after, with no badge when nothing failed", async () => {
    const { backend, tab, store } = await runningScript();
    const doing = (state: "running" | "succeeded", count: number) =>
      statement(0, {
        state,
        commandTag: state === "running" ? "" : "DO",
        span: { index: 0, kind: "do", range: { start: 0, end: 9 }, startLine: 1, endLine: 1 },
        notices: Array.from({ length: count }, (_, i) => ({ severity: "NOTICE", message: `step ${i + 1}` })),
      });
    const listed = () => [...screen.getByTestId("dsql-messages").querySelectorAll('[data-message-row="notice"]')].map((n) => n.textContent);
    act(() => backend.emitRun(runStatus(tab.id, "r1", "running", { statements: [doing("running", 2)] }), true));
    await act(settle);
    expect(screen.getByRole("tab", { name: "Messages" })).toBeTruthy();
    expect(listed()).toEqual(["NOTICE: step 1", "NOTICE: step 2"]);
    act(() => backend.emitRun(runStatus(tab.id, "r1", "completed", { statements: [doing("succeeded", 3)] })));
    await act(settle);
    expect(screen.getByRole("tab", { name: "Messages" }).textContent).toBe("Messages");
    expect(listed()).toEqual(["NOTICE: step 1", "NOTICE: step 2", "NOTICE: step 3"]);
    await store.closeTab(tab.id);
  });

  // A statement that raised a million notices: the run keeps its first and
  // last 500 and counts the rest. Messages draws only the lines in view, a
  // screenful however long the list, and says how many were not kept where
  // they were; the partial updates of the running statement keep the first
  // ones and replace the last ones.
  it("draws only the Messages lines in view and says which notices were not kept", async () => {
    const { backend, tab, store } = await runningScript();
    const raised = (from: number, to: number) =>
      Array.from({ length: to - from + 1 }, (_, i) => ({ severity: "NOTICE", message: `n${from + i}`, detail: null, hint: null }));
    const doing = (state: "running" | "succeeded", last: number, extra: Partial<ReturnType<typeof statement>> = {}) =>
      statement(0, {
        state,
        commandTag: state === "running" ? "" : "DO",
        span: { index: 0, kind: "do", range: { start: 0, end: 9 }, startLine: 1, endLine: 1 },
        notices: [...raised(1, 500), ...raised(last - 499, last)],
        noticesOmitted: { after: 500, count: last - 1000 },
        ...extra,
      });
    act(() => backend.emitRun(runStatus(tab.id, "r1", "running", { statements: [doing("running", 2000)] }), true));
    await act(settle);
    // The next update sends the last ones again from where they moved on.
    act(() =>
      backend.emitRun(runStatus(tab.id, "r1", "running", { statements: [doing("running", 5000, { notices: raised(4501, 5000), noticesFrom: 500 })] }), true),
    );
    await act(settle);
    const held = store.getTabState(tab.id).run!.statements[0]!;
    expect(held.notices.map((n) => n.message)).toEqual([...raised(1, 500), ...raised(4501, 5000)].map((n) => n.message));
    expect(held.noticesOmitted).toEqual({ after: 500, count: 4000 });

    act(() => backend.emitRun(runStatus(tab.id, "r1", "completed", { statements: [doing("succeeded", 1_000_000)] })));
    await act(settle);
    const drawn = () => [...screen.getByTestId("dsql-message-rows").querySelectorAll("[data-message-row]")];
    const texts = () => drawn().map((n) => n.textContent);
    expect(drawn().length).toBeGreaterThan(10);
    expect(drawn().length).toBeLessThan(100);
    expect(texts()[1]).toBe("NOTICE: n1");
    expect(texts()).not.toContain("NOTICE: n1000000");
    // Scrolled to the gap (each line counts 24 px until it is measured).
    const scroller = screen.getByTestId("dsql-message-rows");
    scroller.scrollTop = 501 * 24;
    fireEvent.scroll(scroller);
    expect(texts()).toContain("999,000 more notices were not kept: the first 500 and the last 500 are shown.");
    expect(texts()).toContain("NOTICE: n500");
    expect(texts()).toContain("NOTICE: n999501");
    expect(drawn().length).toBeLessThan(100);
    await store.closeTab(tab.id);
  });

  // The grid here never reports which rows it shows (a real one does so
  // only after measuring itself): the top window must be read anyway, from
  // the one update that counted the first rows, and stay on screen while
  // the run goes on.
  it.each([
    ["comes with its first rows", [4000]],
    ["first has its columns alone", [0, 4000]],
  ])("shows the first rows of a running result that %s, from one update", async (_name, counts) => {
    const { backend, tab, store, running } = await runningScript();
    for (const rowCount of counts) {
      act(() => backend.emitRun(running(resultSummary("res-big", { rowCount, complete: false, sortable: false })), true));
      await act(settle);
    }
    expect(backend.requestsOf("read_dsql_result_window")).toEqual([{ resultId: "res-big", offset: 0, limit: 200 }]);
    await waitFor(() => expect(settled[199]).toBe("199"), SLOW);
    expect(settled[0]).toBe("0");
    expect(screen.getByTestId("dsql-summary").textContent).toBe("4,000 rows so far");
    expect(screen.getByTestId("dsql-rows").dataset.read).toBe("windows");
    await store.closeTab(tab.id);
  });
});
