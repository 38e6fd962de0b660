import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";

import { TabProvider, useTabs, type TabContextValue } from "../lib/tabs/TabProvider";
import { IpcClient } from "../lib/ipc/client";
import { err, FakeTransport, ok } from "../lib/ipc/fakeTransport";
import { IpcProvider } from "../lib/ipc/IpcProvider";

import { snapshotTabFor, type SnapshotRecord } from "./model";
import { SnapshotProvider, useSnapshots, type SnapshotLists } from "./SnapshotProvider";
import { SnapshotsSidebar } from "./SnapshotsSidebar";
import { SnapshotTabScreen, TIME_LIMIT_STORAGE_KEY } from "./SnapshotTabScreen";

Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => ({ x: 0, y: 0, width: 0, height: 0, top: 0, left: 0, right: 0, bottom: 0, toJSON: () => ({}) }) as DOMRect;

class MemoryStore {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

const record = (over: Partial<SnapshotRecord> = {}): SnapshotRecord => ({
  snapshotId: "2024-05-01_10-00-00",
  sourceType: "dynamo-snapshot",
  tableArn: "arn:aws:dynamodb:eu-west-1:1:table/Orders",
  tableName: "Orders",
  createdAt: "2024-05-01T10:00:00Z",
  completedAt: "2024-05-01T10:01:00Z",
  artifactStatus: "ready",
  artifactError: null,
  isAvailable: true,
  artifactPath: "/d/sql-snapshots/Orders/snapshot_id=2024-05-01_10-00-00",
  artifactFormat: "parquet",
  ...over,
});

afterEach(cleanup);

function setup(options: { listed: SnapshotRecord[]; seed?: unknown[]; active?: string | null; path?: string }) {
  const store = new MemoryStore();
  store.setItem("corvabel:tabs", JSON.stringify(options.seed ?? []));
  store.setItem("corvabel:activeTab", JSON.stringify(options.active ?? null));
  let listed = options.listed;
  const transport = new FakeTransport()
    .on("list_table_snapshots", () => ok(JSON.stringify(listed)))
    .on("list_deleted_table_snapshots", () => ok("[]"))
    .on("get_latest_table_export", () => ok("null"))
    .on("ack_table_snapshot_query_result", () => ok("null"))
    .on("cancel_table_snapshot_query", () => ok("false"))
    .on("delete_table_snapshot", () => ok("null"));
  const view: { tabs: TabContextValue | null; lists: SnapshotLists | null } = { tabs: null, lists: null };
  function Probe() {
    view.tabs = useTabs();
    view.lists = useSnapshots();
    return null;
  }
  const wrap = (children: ReactNode) => (
    <IpcProvider client={new IpcClient(transport)}>
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter initialEntries={[options.path ?? "/"]}>
          <TabProvider storage={store}>
            <SnapshotProvider>
              {children}
              <Probe />
            </SnapshotProvider>
          </TabProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>
  );
  render(
    wrap(
      <>
        <SnapshotsSidebar />
        <Routes>
          <Route path="/tabs/query/:sourceType/:sourceId" element={<SnapshotTabScreen />} />
          <Route path="*" element={null} />
        </Routes>
      </>,
    ),
  );
  return {
    transport,
    view,
    setListed: (next: SnapshotRecord[]) => {
      listed = next;
    },
  };
}

describe("snapshot lists", () => {
  it("reads the list again on record changes of its source type only, keeping the list on failure", async () => {
    const { transport, view } = setup({ listed: [record()] });
    await waitFor(() => expect(view.lists!.snapshots).toHaveLength(1));
    const reads = () => transport.callsOf("list_table_snapshots");
    const before = reads();
    act(() => transport.emit("snapshot_record_updated", JSON.stringify({ sourceType: "other", snapshotId: "x" })));
    expect(reads()).toBe(before);
    transport.on("list_table_snapshots", () => err(JSON.stringify("database is locked")));
    act(() => transport.emit("snapshot_record_updated", JSON.stringify({ sourceType: "dynamo-snapshot", snapshotId: "x" })));
    await waitFor(() => expect(view.lists!.error).toBe("database is locked"));
    expect(view.lists!.snapshots).toHaveLength(1);
    act(() => transport.emit("export_job_completed", "{}"));
    expect(reads()).toBe(before + 2);
  });
});

describe("snapshot route and tab", () => {
  it("only activates an open tab of the route, sending no snapshot read", async () => {
    const tab = snapshotTabFor(record());
    const { transport, view } = setup({ listed: [record()], seed: [tab], active: tab.id, path: tab.path });
    await screen.findByTestId("snapshot-tab");
    expect(view.tabs!.activeTabId).toBe(tab.id);
    expect(transport.callsOf("get_table_snapshot")).toBe(0);
  });

  it("lets the user switch to another tab while its route still names the snapshot", async () => {
    const tab = snapshotTabFor(record());
    const other = { id: "table-p-arn:aws:dynamodb:eu-west-1:1:table/Other", type: "table", label: "Other", path: "/tabs/profiles/p/tables/x", profile: "p", tableArn: "arn:aws:dynamodb:eu-west-1:1:table/Other" };
    const { view } = setup({ listed: [record()], seed: [other, tab], active: tab.id, path: tab.path });
    await screen.findByTestId("snapshot-tab");
    act(() => view.tabs!.setActiveTab(other.id));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(view.tabs!.activeTabId).toBe(other.id);
  });

  it("shows a missing snapshot as missing and refuses to run it", async () => {
    const missing = record({ isAvailable: false });
    const tab = snapshotTabFor(missing);
    const { transport } = setup({ listed: [missing], seed: [tab], active: tab.id, path: tab.path });
    await waitFor(() => expect(screen.getByTestId("query-status").textContent).toBe("Missing"));
    expect(screen.getByRole("button", { name: "Run query" }).hasAttribute("disabled")).toBe(true);
    expect(transport.callsOf("query_table_snapshot")).toBe(0);
    expect(transport.callsOf("list_table_snapshot_columns")).toBe(0);
    // The sidebar shows it as missing and does not open it.
    const sidebar = within(screen.getByTestId("snapshots-section"));
    expect(sidebar.getByText("Missing")).toBeTruthy();
    expect(sidebar.getByRole("button", { name: "May 1, " + new Date("2024-05-01T10:01:00Z").toTimeString().slice(0, 5) }).hasAttribute("disabled")).toBe(true);
  });

  it("runs for its tab under the time limit chosen beside it, and Cancel stops the tab's query", async () => {
    const tab = snapshotTabFor(record());
    const { transport } = setup({ listed: [record()], seed: [tab], active: tab.id, path: tab.path });
    let answer: (text: string) => void = () => {};
    transport
      .on("list_table_snapshot_columns", () => ok("[]"))
      .on("query_table_snapshot", () => new Promise<string>((resolve) => (answer = resolve)))
      .on("cancel_table_snapshot_query", () => {
        answer(err(JSON.stringify("Snapshot query was cancelled")));
        return ok("true");
      });
    await screen.findByTestId("snapshot-tab");
    const limit = screen.getByRole("combobox", { name: "Time limit" }) as HTMLSelectElement;
    expect(limit.value).toBe("300000");
    fireEvent.change(limit, { target: { value: "60000" } });
    await waitFor(() => expect(screen.getByRole("button", { name: "Run query" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Run query" }));
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.getByTestId("query-status").textContent).toBe("Snapshot query was cancelled"));
    const sent = transport.calls.find((call) => call.name === "query_table_snapshot")!;
    expect(JSON.parse(sent.argsText)).toMatchObject({ snapshotId: record().snapshotId, tabId: tab.id, timeLimitMs: 60000 });
    const cancelled = transport.calls.filter((call) => call.name === "cancel_table_snapshot_query");
    expect(cancelled.map((call) => JSON.parse(call.argsText))).toEqual([{ tabId: tab.id }]);
    // The choice is kept for the next snapshot tab.
    expect(window.localStorage.getItem(TIME_LIMIT_STORAGE_KEY)).toBe("60000");
    window.localStorage.removeItem(TIME_LIMIT_STORAGE_KEY);
  });
});

describe("Snapshots sidebar", () => {
  it("removes the one missing snapshot after asking in the singular, and closes its tab", async () => {
    const missing = record({ snapshotId: "gone", isAvailable: false });
    const tab = snapshotTabFor(missing);
    const { transport, view, setListed } = setup({ listed: [record(), missing], seed: [tab] });
    await screen.findByText("Orders");
    fireEvent.click(await screen.findByRole("button", { name: "Remove missing snapshots" }));
    expect(screen.getByText("Remove 1 missing snapshot from the list?")).toBeTruthy();
    setListed([record()]);
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(view.tabs!.tabs.find((t) => t.id === tab.id)).toBeUndefined());
    const call = transport.calls.find((c) => c.name === "delete_table_snapshot")!;
    expect(JSON.parse(call.argsText)).toEqual({ sourceType: "dynamo-snapshot", snapshotId: "gone", deleteFile: false });
    expect(transport.callsOf("delete_table_snapshot")).toBe(1);
  });

  it("says so when there are no snapshots", async () => {
    setup({ listed: [] });
    expect(await screen.findByText("No snapshots yet. Run a full table export to create one.")).toBeTruthy();
  });
});

vi.mock("@glideapps/glide-data-grid", async (original) => ({
  ...(await original<typeof import("@glideapps/glide-data-grid")>()),
  DataEditor: () => <div data-testid="grid" />,
}));

describe("closing a snapshot tab", () => {
  it("does not open it again from the route it leaves behind", async () => {
    const tab = snapshotTabFor(record());
    const { transport, view } = setup({ listed: [record()], seed: [tab], active: tab.id, path: tab.path });
    await screen.findByTestId("snapshot-tab");
    transport.on("get_table_snapshot", () => ok(JSON.stringify(record())));
    await act(async () => void (await view.tabs!.requestCloseTab(tab.id)));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(view.tabs!.tabs.some((t) => t.id === tab.id)).toBe(false);
    expect(transport.callsOf("get_table_snapshot")).toBe(0);
  });
});
