import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { Table, tableFromArrays, tableToIPC } from "apache-arrow";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { queryKeys } from "../state/queryKeys";
import { IpcClient } from "../ipc/client";
import { FakeTransport, ok } from "../ipc/fakeTransport";
import { IpcProvider } from "../ipc/IpcProvider";

import { ARROW_HEAD_BYTES, SqlQueryTab, type SqlQueryResult, type SqlQueryTabProps, type SqlTabResult } from "./SqlQueryTab";

Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => ({ x: 0, y: 0, width: 0, height: 0, top: 0, left: 0, right: 0, bottom: 0, toJSON: () => ({}) }) as DOMRect;
// The canvas grid's stand-in keeps its last props, to read cells through.
let editor: { getCellContent: (cell: readonly [number, number]) => { data?: unknown } } | null = null;
vi.mock("@glideapps/glide-data-grid", async (original) => ({
  ...(await original<typeof import("@glideapps/glide-data-grid")>()),
  DataEditor: (props: { rows: number; getCellContent: (cell: readonly [number, number]) => { data?: unknown } }) => {
    editor = props;
    return <div data-testid="grid">{props.rows} rows</div>;
  },
}));

const fixture = new Uint8Array(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "fixtures/snapshot-types.arrow")));

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const fileResult = (path: string): SqlQueryResult => ({ columns: ["big"], rowCount: 2, elapsedMs: 3, truncated: false, arrowIpcPath: path });

let transport: FakeTransport;
let queryClient: QueryClient;
let fetched: string[];

beforeEach(() => {
  transport = new FakeTransport().on("plugin:fs|read_file", (args) => ok(JSON.stringify(`/__ipc/file/${(args as { path: string }).path}`)));
  queryClient = new QueryClient();
  fetched = [];
  vi.stubGlobal("fetch", async (address: string) => {
    fetched.push(address);
    if (address.includes("broken")) return new Response(new Uint8Array([1, 2, 3]));
    if (address.includes("floats")) return new Response(new Uint8Array(tableToIPC(tableFromArrays({ d: Float64Array.from([Number.NaN, -0, 1]) }), "stream")));
    return new Response(fixture);
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function wrap(children: ReactNode) {
  return (
    <QueryClientProvider client={queryClient}>
      <IpcProvider client={new IpcClient(transport)}>{children}</IpcProvider>
    </QueryClientProvider>
  );
}

function tab(over: Partial<SqlQueryTabProps>) {
  return wrap(<SqlQueryTab tabId="t1" initialQuery="select 1" query={async () => fileResult("/r/a.arrow")} {...over} />);
}

const runButton = () => screen.getByRole("button", { name: /Run query|Running/ });
// A run has ended when its button reads "Run query" again.
const ran = (summary: string) =>
  waitFor(() => {
    expect(screen.getByText(summary)).toBeTruthy();
    expect(runButton().textContent).toBe("Run query");
  });
const cached = () => queryClient.getQueryData<SqlTabResult>(queryKeys.sqlTabResult("t1"));

describe("SqlQueryTab", () => {
  it("releases a late answer of an abandoned run and never shows it", async () => {
    const first = deferred<SqlQueryResult>();
    const second = deferred<SqlQueryResult>();
    const ackResult = vi.fn(async () => {});
    const answers = [first, second];
    const query = vi.fn(() => answers.shift()!.promise);
    const shown = render(tab({ query, ackResult }));
    fireEvent.click(runButton());
    // The tab is left and shown again while the first run is out.
    shown.unmount();
    render(tab({ query, ackResult }));
    fireEvent.click(runButton());
    await act(async () => second.resolve(fileResult("/r/new.arrow")));
    await waitFor(() => expect(cached()?.arrowIpcPath).toBe("/r/new.arrow"));
    await act(async () => first.resolve(fileResult("/r/old.arrow")));
    await waitFor(() => expect(ackResult).toHaveBeenCalledWith("/r/old.arrow", expect.anything()));
    expect(cached()).toMatchObject({ arrowIpcPath: "/r/new.arrow", queryRunId: 1 });
    expect(fetched).toEqual(["/__ipc/file//r/new.arrow"]);
    expect(ackResult).toHaveBeenCalledTimes(1);
  });

  it("releases the replaced result once, after an export of it ends", async () => {
    const paths = ["/r/1.arrow", "/r/2.arrow"];
    const ackResult = vi.fn(async () => {});
    const exported = deferred<string>();
    const exportResult = vi.fn(() => exported.promise);
    render(tab({ query: async () => fileResult(paths.shift()!), ackResult, exportResult }));
    fireEvent.click(runButton());
    await ran("2 rows");
    fireEvent.click(screen.getByRole("button", { name: "Download CSV" }));
    expect(exportResult).toHaveBeenCalledWith("/r/1.arrow", "csv", expect.stringMatching(/^table_.*\.csv$/), undefined, false, expect.anything());
    fireEvent.click(runButton());
    await waitFor(() => expect(cached()?.arrowIpcPath).toBe("/r/2.arrow"));
    expect(ackResult).not.toHaveBeenCalled();
    await act(async () => exported.resolve("/home/u/Downloads/table.csv"));
    expect(ackResult).toHaveBeenCalledTimes(1);
    expect(ackResult).toHaveBeenCalledWith("/r/1.arrow", expect.anything());
  });

  it("releases a file it cannot decode and keeps the previous result", async () => {
    const paths = ["/r/good.arrow", "/r/broken.arrow"];
    const ackResult = vi.fn(async () => {});
    render(tab({ query: async () => fileResult(paths.shift()!), ackResult }));
    fireEvent.click(runButton());
    await ran("2 rows");
    fireEvent.click(runButton());
    expect((await screen.findByTestId("query-status")).textContent).toMatch(/^Failed to load Arrow results: /);
    expect(ackResult).toHaveBeenCalledWith("/r/broken.arrow", expect.anything());
    expect(cached()?.arrowIpcPath).toBe("/r/good.arrow");
    expect(screen.getByTestId("result-summary").textContent).toMatch(/^Previous query's result · 2 rows/);
  });

  it("marks a result kept after a failed query as the previous one's, and its export too", async () => {
    const exportResult = vi.fn(async () => "/home/u/Downloads/table.csv");
    let fail = false;
    render(tab({ query: async () => (fail ? Promise.reject(new Error("column qtyy does not exist")) : fileResult("/r/a.arrow")), exportResult }));
    fireEvent.click(runButton());
    await ran("2 rows");
    fail = true;
    fireEvent.click(runButton());
    await waitFor(() => expect(screen.getByTestId("result-summary").textContent).toMatch(/^Previous query's result · 2 rows/));
    fireEvent.click(screen.getByRole("button", { name: "Download CSV" }));
    await waitFor(() => expect(screen.getByRole("status", { name: "Export status" }).textContent).toContain("Export complete(the previous query's result)"));
    fail = false;
    fireEvent.click(runButton());
    await ran("2 rows");
  });

  describe("a result file larger than its head", () => {
    // Five batches of 100,000 rows (400 kB each): two are whole in the head.
    const batch = (from: number) => tableFromArrays({ n: Int32Array.from({ length: 100_000 }, (_, i) => from + i) }).batches;
    const large = tableToIPC(new Table([0, 1, 2, 3, 4].flatMap((b) => batch(b * 100_000))), "stream");
    let ranges: Array<[number, number | undefined]>;
    let restFails: boolean;

    beforeEach(() => {
      ranges = [];
      restFails = false;
      transport.on("plugin:fs|read_file", (args) => {
        const { offset, length } = args as { offset?: number; length?: number };
        ranges.push([offset ?? 0, length]);
        return ok(JSON.stringify(`/__ipc/file/large?${offset ?? 0}-${length ?? ""}`));
      });
      vi.stubGlobal("fetch", async (address: string) => {
        const [from, count] = address.split("?")[1]!.split("-");
        if (restFails && Number(from) > 0) return new Response(null, { status: 404 });
        const start = Number(from);
        return new Response(large.slice(start, count ? start + Number(count) : undefined));
      });
    });

    const largeResult = (): SqlQueryResult => ({ columns: ["n"], rowCount: 500_000, elapsedMs: 3, truncated: false, arrowIpcPath: "/r/large.arrow" });

    it("shows the head's rows first and reads every byte of the rest once", async () => {
      render(tab({ query: async () => largeResult() }));
      fireEvent.click(runButton());
      await waitFor(() => expect(cached()?.arrowLoading).toBe(true));
      expect(cached()!.arrowTable!.numRows).toBe(200_000);
      expect(screen.getByTestId("grid").textContent).toBe("500000 rows");
      await waitFor(() => expect(cached()?.arrowLoading).toBe(false));
      const whole = cached()!.arrowTable!;
      expect(whole.numRows).toBe(500_000);
      expect(whole.getChild("n")!.get(499_999)).toBe(499_999);
      expect(ranges).toEqual([
        [0, ARROW_HEAD_BYTES],
        [ARROW_HEAD_BYTES, undefined],
      ]);
    });

    it("drops the head and releases the file when its rest cannot be read", async () => {
      restFails = true;
      const ackResult = vi.fn(async () => {});
      render(tab({ query: async () => largeResult(), ackResult }));
      fireEvent.click(runButton());
      expect((await screen.findByTestId("query-status")).textContent).toMatch(/^Failed to load Arrow results: /);
      expect(cached()).toMatchObject({ result: null, arrowTable: null, arrowIpcPath: null });
      await waitFor(() => expect(ackResult).toHaveBeenCalledTimes(1));
      expect(ackResult).toHaveBeenCalledWith("/r/large.arrow", expect.anything());
    });
  });

  it("shows a failure as text and keeps the previous result", async () => {
    let fail = false;
    render(
      tab({
        query: async () => {
          if (fail) throw "Binder Error: <img src=x onerror=alert(1)>";
          return fileResult("/r/a.arrow");
        },
      }),
    );
    fireEvent.click(runButton());
    await ran("2 rows");
    fail = true;
    fireEvent.click(runButton());
    const status = await screen.findByTestId("query-status");
    expect(status.textContent).toBe("Binder Error: <img src=x onerror=alert(1)>");
    expect(status.querySelector("img")).toBeNull();
    expect(screen.getByText("2 rows")).toBeTruthy();
  });

  it.each([
    ["duckdb", ["nan", "-0.0", "1.0"]],
    ["athena", ["NaN", "0", "1"]],
  ] as const)("shows the floats of a %s result as its engine writes them", async (dialect, texts) => {
    const query = async () => ({ columns: ["d"], rowCount: 3, elapsedMs: 1, truncated: false, arrowIpcPath: "/r/floats.arrow" });
    render(tab({ query, dialect }));
    fireEvent.click(runButton());
    await ran("3 rows");
    await waitFor(() => expect(editor?.getCellContent([0, 2]).data).toBe(texts[2]));
    expect([0, 1, 2].map((row) => editor!.getCellContent([0, row]).data)).toEqual(texts);
  });

  it("asks for the run error first and sends nothing while it stands", () => {
    const query = vi.fn(async () => fileResult("/r/a.arrow"));
    render(tab({ query, getRunError: () => "Snapshot storage is missing from disk." }));
    fireEvent.click(runButton());
    expect(screen.getByTestId("query-status").textContent).toBe("Snapshot storage is missing from disk.");
    expect(query).not.toHaveBeenCalled();
  });

  it("shows 200 rows as JSON with a note, and keeps the limit and view without running again", async () => {
    const rows = Array.from({ length: 201 }, (_, i) => [i, i]);
    const query = vi.fn(async (_sql: string, _maxRows: number) => ({ columns: ["", "n"], rows, rowCount: 201, elapsedMs: 1, truncated: false }));
    render(tab({ query }));
    fireEvent.change(screen.getByLabelText("Max rows"), { target: { value: "500 rows" } });
    fireEvent.click(runButton());
    await ran("201 rows");
    expect(query).toHaveBeenLastCalledWith("select 1", 500);
    fireEvent.click(screen.getByRole("button", { name: "JSON" }));
    const view = await screen.findByTestId("json-view");
    expect(view.textContent).toContain(
      "Showing first 200 items. JSON view is limited to 200 items. You can export it using the export button in the action panel above.",
    );
    const shown = JSON.parse(view.querySelector("pre")!.textContent!) as Array<Record<string, number>>;
    expect(shown).toHaveLength(200);
    expect(shown[199]).toEqual({ col_0: 199, n: 199 });
    fireEvent.change(screen.getByLabelText("Max rows"), { target: { value: "1,000 rows" } });
    expect(cached()).toMatchObject({ viewMode: "json", maxRows: 1000, queryRunId: 1 });
    expect(query).toHaveBeenCalledTimes(1);
  });
});
