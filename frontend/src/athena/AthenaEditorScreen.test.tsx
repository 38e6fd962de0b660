import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { AppStateProvider } from "../lib/state/AppStateProvider";
import { TabProvider, useTabs, type TabContextValue } from "../lib/tabs/TabProvider";
import { IpcClient } from "../lib/ipc/client";
import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { IpcProvider } from "../lib/ipc/IpcProvider";
import { AthenaEditorScreen } from "./AthenaEditorScreen";

Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => ({ x: 0, y: 0, width: 0, height: 0, top: 0, left: 0, right: 0, bottom: 0, toJSON: () => ({}) }) as DOMRect;
vi.mock("@glideapps/glide-data-grid", async (original) => ({
  ...(await original<typeof import("@glideapps/glide-data-grid")>()),
  DataEditor: (props: { rows: number }) => <div data-testid="grid">{props.rows} rows</div>,
}));

const fixture = new Uint8Array(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../lib/sql/fixtures/snapshot-types.arrow")));

class MemoryStore {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

const table = { id: "tbl 1", name: "events", profile: "dev", region: "eu-west-1", accountId: "111122223333", catalogName: "AwsDataCatalog", databaseName: "web" };
const workgroup = (name: string, more = {}) => ({
  id: `wg-${name}`,
  name,
  state: "ENABLED",
  isSpark: false,
  isQueryReady: true,
  isStale: false,
  profile: "dev",
  accountId: "111122223333",
  region: "eu-west-1",
  ...more,
});

const succeeded = (id: string) => ({
  queryExecutionId: id,
  state: "succeeded",
  athenaState: "SUCCEEDED",
  stateChangeReason: null,
  elapsedMs: 40,
  bytesScanned: 2048,
  statementType: "DML",
  error: null,
  result: {
    queryExecutionId: id,
    rowCount: 2,
    columns: ["big"],
    elapsedMs: 40,
    truncated: false,
    bytesScanned: 2048,
    statementType: "DML",
    updateCount: null,
    outputLocationRedacted: "s3://results/...",
    arrowIpcPath: `/data/athena_queries/${id}.arrow`,
  },
});

let transport: FakeTransport;
let view: { tabs: TabContextValue | null };
let statusAnswers: Array<() => string>;

function Probe() {
  view.tabs = useTabs();
  return null;
}

beforeEach(() => {
  view = { tabs: null };
  statusAnswers = [];
  let started = 0;
  transport = new FakeTransport()
    .on("get_app_state", () =>
      ok(JSON.stringify({ athenaTables: { dev: { "eu-west-1": [table] } }, athenaWorkgroups: { dev: [workgroup("zz-spark", { isSpark: true }), workgroup("analysts")] } })),
    )
    .on("list_athena_table_columns", () => ok(JSON.stringify([{ name: "id", dataType: "bigint" }, { name: "name", dataType: "varchar" }])))
    .on("start_athena_query", () => ok(JSON.stringify({ queryExecutionId: `q${++started}`, state: "queued", startedAt: "2026-01-01T00:00:00Z" })))
    .on("get_athena_query_status", () => (statusAnswers.shift() ?? (() => ok(JSON.stringify(succeeded(`q${started}`)))))())
    .on("cancel_athena_query", () => ok("null"))
    .on("ack_athena_query_result", () => ok("null"))
    .on("plugin:fs|read_file", (args) => ok(JSON.stringify(`/__ipc/file/${(args as { path: string }).path}`)));
  vi.stubGlobal("fetch", async () => new Response(fixture));
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function show(seedTabs: unknown[] = []) {
  const store = new MemoryStore();
  store.setItem("corvabel:tabs", JSON.stringify(seedTabs));
  store.setItem("corvabel:activeTab", JSON.stringify(null));
  render(
    <IpcProvider client={new IpcClient(transport)}>
      <QueryClientProvider client={new QueryClient()}>
        <AppStateProvider>
          <MemoryRouter initialEntries={[`/athena/${encodeURIComponent(table.id)}`]}>
            <TabProvider storage={store}>
              <Routes>
                <Route path="/athena/:tableId" element={<AthenaEditorScreen />} />
                <Route path="*" element={null} />
              </Routes>
              <Probe />
            </TabProvider>
          </MemoryRouter>
        </AppStateProvider>
      </QueryClientProvider>
    </IpcProvider>,
  );
}

const argsOf = (name: string) => transport.calls.filter((c) => c.name === name).map((c) => JSON.parse(c.argsText));
const athenaTab = () => view.tabs!.tabs.find((t) => t.id === "athena-tbl 1") as Record<string, unknown> | undefined;

describe("AthenaEditorScreen", () => {
  it("opens the table's tab, takes the automatic workgroup and runs the filter's SQL to a result", async () => {
    show();
    await waitFor(() => expect(athenaTab()?.workgroup).toBe("analysts"));
    fireEvent.click(await screen.findByText("Add filter group"));
    fireEvent.change(screen.getByLabelText("Condition value"), { target: { value: "7" } });
    fireEvent.click(screen.getByRole("button", { name: "Run query" }));
    await screen.findByText("2 rows · 40 ms · 2.0 KB scanned");
    expect(argsOf("start_athena_query")[0]).toEqual({
      request: {
        profileName: "dev",
        region: "eu-west-1",
        accountId: "111122223333",
        catalogName: "AwsDataCatalog",
        databaseName: "web",
        tableName: "events",
        tableId: "tbl 1",
        workgroup: "analysts",
        outputLocation: null,
        tabId: "athena-tbl 1",
        flowId: "athena-query",
        sql: 'SELECT *\nFROM "events"\nWHERE "id" = 7',
        maxRows: 100,
      },
    });
    expect(athenaTab()).toMatchObject({ inputMode: "filter", queryText: 'SELECT *\nFROM "events"\nWHERE "id" = 7' });
  });

  it("chooses the SELECT list from a menu of the table's columns", async () => {
    show();
    await waitFor(() => expect(athenaTab()?.workgroup).toBe("analysts"));
    const chooser = await screen.findByRole("button", { name: "Columns" });
    expect(chooser.textContent).toContain("All Columns");
    fireEvent.keyDown(chooser, { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitemcheckbox", { name: "name" }));
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "id" }));
    // Both stay in the open menu, in the table's order.
    await waitFor(() => expect(athenaTab()?.queryText).toBe('SELECT "id", "name"\nFROM "events"'));
    expect(chooser.textContent).toContain("id + 1");
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "All Columns" }));
    await waitFor(() => expect(athenaTab()?.queryText).toBe('SELECT *\nFROM "events"'));
  });

  it("shows the filter's errors instead of running", async () => {
    show();
    fireEvent.click(await screen.findByText("Add filter group"));
    fireEvent.change(screen.getByLabelText("Condition value"), { target: { value: "seven" } });
    fireEvent.click(screen.getByRole("button", { name: "Run query" }));
    await screen.findByText("Enter a valid number for id.");
    expect(argsOf("start_athena_query")).toEqual([]);
  });

  it("keeps SQL with a JOIN in SQL mode with the conversion message", async () => {
    show();
    await screen.findByText("Add filter group");
    fireEvent.click(screen.getByRole("button", { name: "SQL" }));
    await waitFor(() => expect(athenaTab()?.inputMode).toBe("sql"));
    act(() => view.tabs!.updateAthenaTabQuery("athena-tbl 1", "SELECT * FROM events e JOIN other o ON e.id = o.id"));
    fireEvent.click(screen.getByRole("button", { name: "Filter" }));
    await screen.findByText("This SQL is too complex to convert to Filter mode. It remains unchanged in SQL mode.");
    expect(athenaTab()).toMatchObject({ inputMode: "sql", queryText: "SELECT * FROM events e JOIN other o ON e.id = o.id" });
  });

  it("shows a failed query's text with the S3 object path hidden", async () => {
    statusAnswers.push(() => ok(JSON.stringify({ ...succeeded("q1"), state: "failed", result: null, error: "No access to s3://results/private/key.csv" })));
    show();
    fireEvent.click(await screen.findByRole("button", { name: "Run query" }));
    expect(await screen.findAllByText("No access to s3://results/...")).not.toHaveLength(0);
    expect(document.body.textContent).not.toContain("private/key.csv");
  });

  it("cancels a running query when its tab closes and releases a result that comes anyway", async () => {
    let finish: (() => void) | null = null;
    statusAnswers.push(() => ok(JSON.stringify({ ...succeeded("q1"), state: "running", result: null })));
    show();
    fireEvent.click(await screen.findByRole("button", { name: "Run query" }));
    await waitFor(() => expect(argsOf("get_athena_query_status")).toHaveLength(1));
    // The next poll answers only once the tab has closed: the query had finished at Athena.
    statusAnswers.push(() => new Promise<string>((resolve) => (finish = () => resolve(ok(JSON.stringify(succeeded("q1")))))) as unknown as string);
    act(() => view.tabs!.removeTab("athena-tbl 1"));
    await waitFor(() => expect(argsOf("cancel_athena_query")).toHaveLength(1));
    expect(argsOf("cancel_athena_query")[0]).toEqual({
      request: { profileName: "dev", region: "eu-west-1", queryExecutionId: "q1", tabId: "athena-tbl 1", flowId: "athena-query" },
    });
    await waitFor(() => expect(finish).not.toBeNull(), { timeout: 5000 });
    await act(async () => finish!());
    await waitFor(() => expect(argsOf("ack_athena_query_result")).toEqual([{ queryExecutionId: "q1", arrowIpcPath: "/data/athena_queries/q1.arrow" }]));
  });

  it("refuses a start the back end refuses, with its message", async () => {
    transport.on("start_athena_query", () => err(JSON.stringify("AWS profile resolved to account 1, but table tbl 1 belongs to account 2")));
    show();
    fireEvent.click(await screen.findByRole("button", { name: "Run query" }));
    expect(await screen.findAllByText("AWS profile resolved to account 1, but table tbl 1 belongs to account 2")).not.toHaveLength(0);
  });
});
