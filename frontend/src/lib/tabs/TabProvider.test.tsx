import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, useLocation } from "react-router";
import { afterEach, describe, expect, it } from "vitest";

import { IpcClient } from "../ipc/client";
import { FakeTransport, ok } from "../ipc/fakeTransport";
import { IpcProvider } from "../ipc/IpcProvider";
import { queryKeys } from "../state/queryKeys";
import { newSnapshotTab, newTableTab } from "./ids";
import { TabProvider, useTabs, type TabContextValue } from "./TabProvider";
import { TabStrip } from "./TabStrip";

class MemoryStore {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

const tableA = newTableTab({ name: "A", arn: "arn:a", profile: "p" });
const tableB = newTableTab({ name: "B", arn: "arn:b", profile: "p" });
const tableC = newTableTab({ name: "C", arn: "arn:c", profile: "p" });

function setup(seed: unknown[] = [], active: string | null = null) {
  const store = new MemoryStore();
  store.setItem("corvabel:tabs", JSON.stringify(seed));
  store.setItem("corvabel:activeTab", JSON.stringify(active));
  const transport = new FakeTransport()
    .on("ack_table_snapshot_query_result", () => ok("null"))
    .on("cancel_table_reads", () => ok("true"))
    .on("cancel_table_snapshot_query", () => ok("true"));
  const queryClient = new QueryClient();
  const view: { tabs: TabContextValue | null; path: string } = { tabs: null, path: "" };
  function Probe() {
    view.tabs = useTabs();
    view.path = useLocation().pathname;
    return null;
  }
  const wrap = (children: ReactNode) => (
    <IpcProvider client={new IpcClient(transport)}>
      <QueryClientProvider client={queryClient}>
        <MemoryRouter initialEntries={["/"]}>
          <TabProvider storage={store}>
            {children}
            <Probe />
          </TabProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>
  );
  render(wrap(<TabStrip />));
  return { store, transport, queryClient, view, tabs: () => view.tabs! };
}

afterEach(cleanup);

describe("TabProvider", () => {
  it("restores the stored tabs, goes to the active path and stores every change", () => {
    const { store, view, tabs } = setup([tableA, tableB], tableA.id);
    expect(view.path).toBe(tableA.path);
    expect(screen.getByTestId("tab-count").textContent).toBe("2 tabs");
    act(() => tabs().addTab(tableC));
    expect(JSON.parse(store.getItem("corvabel:tabs")!).map((tab: { id: string }) => tab.id)).toEqual([tableA.id, tableB.id, tableC.id]);
    expect(JSON.parse(store.getItem("corvabel:activeTab")!)).toBe(tableC.id);
    expect(tabs().tabs[2]).toMatchObject({ mode: "scan", scanParams: null, attributes: [] });
  });

  it("activates an open tab instead of adding it twice", () => {
    const { view, tabs } = setup([tableA, tableB], tableB.id);
    act(() => tabs().addTab({ ...tableA, label: "changed" }));
    expect(tabs().tabs.map((tab) => tab.label)).toEqual(["A", "B"]);
    expect([tabs().activeTabId, view.path]).toEqual([tableA.id, tableA.path]);
  });

  it("closing the active tab activates the last tab; closing the only one goes home", async () => {
    const { view, tabs } = setup([tableA, tableB, tableC], tableB.id);
    await act(async () => expect(await tabs().requestCloseTab(tableB.id)).toBe(true));
    expect([tabs().activeTabId, view.path]).toEqual([tableC.id, tableC.path]);
    act(() => tabs().removeTab(tableA.id));
    act(() => tabs().removeTab(tableC.id));
    expect([tabs().activeTabId, view.path]).toEqual([null, "/"]);
    expect(screen.queryByTestId("tab-strip")).toBeNull();
  });

  it("will not close a request tab during its run, and asks a registered handler", async () => {
    const running = { id: "request-wexl-r", type: "request", label: "R", path: "/requests/a/R", profile: "default", wexlRunning: false };
    const { tabs } = setup([tableA, running], tableA.id);
    act(() => tabs().updateRequestTabWexlState("request-wexl-r", { wexlRunning: true }));
    await act(async () => expect(await tabs().requestCloseTab("request-wexl-r")).toBe(false));
    expect(screen.getByRole("button", { name: "Cancel R's run before closing" })).toHaveProperty("disabled", true);
    act(() => tabs().updateRequestTabWexlState("request-wexl-r", { wexlRunning: false }));

    let answer = false;
    act(() => void tabs().registerRequestTabCloseHandler("request-wexl-r", () => answer));
    await act(async () => expect(await tabs().requestCloseTab("request-wexl-r")).toBe(false));
    expect(tabs().tabs).toHaveLength(2);
    answer = true;
    await act(async () => expect(await tabs().requestCloseTab("request-wexl-r")).toBe(true));
    // The tab that was active before the close is active again.
    expect(tabs().activeTabId).toBe(tableA.id);

    await act(async () => expect(await tabs().requestCloseTab("nope")).toBe(false));
  });

  it("asks a DSQL tab's close handler too, and keeps the tab when it refuses", async () => {
    const dsql = { id: "dsql-c1-console-1", type: "dsql", label: "c · console", path: "/dsql/x", profile: "p", connectionId: "c1", target: { kind: "console" } };
    const { tabs } = setup([dsql], dsql.id);
    act(() => void tabs().registerRequestTabCloseHandler(dsql.id, () => false));
    await act(async () => expect(await tabs().requestCloseTab(dsql.id)).toBe(false));
    expect(tabs().tabs).toHaveLength(1);
  });

  it("treats a throwing close handler as a refusal", async () => {
    const request = { id: "request-wexl-r", type: "request", label: "R", path: "/requests/a/R", profile: "default" };
    const { tabs } = setup([request], "request-wexl-r");
    act(() => void tabs().registerRequestTabCloseHandler("request-wexl-r", () => Promise.reject(new Error("x"))));
    await act(async () => expect(await tabs().requestCloseTab("request-wexl-r")).toBe(false));
    expect(tabs().tabs).toHaveLength(1);
  });

  it("releases a closed snapshot tab's result file", async () => {
    const snapshot = newSnapshotTab({ snapshotId: "s1", tableName: "T" });
    const { transport, queryClient, tabs } = setup([snapshot], snapshot.id);
    queryClient.setQueryData(queryKeys.sqlTabResult(snapshot.id), { arrowIpcPath: "/d/r.arrow" });
    await act(async () => void (await tabs().requestCloseTab(snapshot.id)));
    const call = transport.calls.find((c) => c.name === "ack_table_snapshot_query_result");
    expect(JSON.parse(call!.argsText)).toEqual({ sourceType: "dynamo-snapshot", snapshotId: "s1", arrowIpcPath: "/d/r.arrow" });
    expect(queryClient.getQueryData(queryKeys.sqlTabResult(snapshot.id))).toBeUndefined();
  });

  it("stops the query a closed snapshot tab still runs, and only that tab's", async () => {
    const snapshot = newSnapshotTab({ snapshotId: "s1", tableName: "T" });
    const other = newSnapshotTab({ snapshotId: "s2", tableName: "T" });
    const { transport, tabs } = setup([snapshot, other], snapshot.id);
    await act(async () => void (await tabs().requestCloseTab(snapshot.id)));
    const calls = transport.calls.filter((c) => c.name === "cancel_table_snapshot_query");
    expect(calls.map((c) => JSON.parse(c.argsText))).toEqual([{ tabId: snapshot.id }]);
  });

  it("abandons a closed table tab's reads, and only that tab's", async () => {
    const { transport, tabs } = setup([tableA, tableB], tableA.id);
    await act(async () => void (await tabs().requestCloseTab(tableA.id)));
    const calls = transport.calls.filter((c) => c.name === "cancel_table_reads");
    expect(calls.map((c) => JSON.parse(c.argsText))).toEqual([{ tabId: tableA.id }]);
  });

  it("updates only tabs of the operation's kind and trims Athena settings", () => {
    const athena = { id: "athena-t", type: "athena", label: "t", path: "/athena/t", profile: "p" };
    const { tabs } = setup([tableA, athena], tableA.id);
    act(() => tabs().updateSqlTabQuery(tableA.id, "select 1"));
    act(() => tabs().updateAthenaTabSettings("athena-t", "  wg ", "   "));
    expect(tabs().tabs[0]!.queryText).toBeUndefined();
    expect(tabs().tabs[1]).toMatchObject({ workgroup: "wg", outputLocation: null });
  });
});
