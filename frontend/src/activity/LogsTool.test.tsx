import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, expect, it, vi } from "vitest";

import { newSettingsTab, newTableTab } from "../lib/tabs/ids";
import { TabProvider } from "../lib/tabs/TabProvider";
import type { Tab } from "../lib/tabs/types";
import { IpcClient } from "../lib/ipc/client";
import { FakeTransport } from "../lib/ipc/fakeTransport";
import { IpcProvider } from "../lib/ipc/IpcProvider";
import { AwsCallLedgerProvider } from "./AwsCallLedgerProvider";
import { ConsoleProvider } from "./ConsoleProvider";
import { LogsTool } from "./LogsTool";
import { SqlRetryRegistryProvider } from "../lib/sql/SqlRetryRegistry";

afterEach(cleanup);

const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/Orders";
const tableTab = newTableTab({ name: "Orders", arn: ARN, profile: "dev" });
const settingsTab = newSettingsTab();

function mount(tabs: Tab[], active: Tab, queryClient = new QueryClient()) {
  const transport = new FakeTransport();
  const values = new Map([
    ["corvabel:tabs", JSON.stringify(tabs)],
    ["corvabel:activeTab", JSON.stringify(active.id)],
  ]);
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  render(
    <IpcProvider client={new IpcClient(transport)}>
      <QueryClientProvider client={queryClient}>
        <MemoryRouter initialEntries={[active.path]}>
          <AwsCallLedgerProvider>
            <ConsoleProvider>
              <TabProvider storage={storage}>
                <SqlRetryRegistryProvider>
                  <LogsTool />
                </SqlRetryRegistryProvider>
              </TabProvider>
            </ConsoleProvider>
          </AwsCallLedgerProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>,
  );
  return transport;
}

// Waits until the console subscribed to every event, then sends them.
async function emit(transport: FakeTransport, events: Array<[string, unknown]>) {
  await waitFor(() => expect(transport.callsOf("plugin:event|listen")).toBe(4));
  act(() => {
    for (const [name, payload] of events) transport.emit(name, JSON.stringify(payload));
  });
}

const sts = (callId: string, phase: string, tabId: string, error: unknown = null) => ({
  record: {
    callId,
    parentId: null,
    flowId: "flow-1",
    tabId,
    service: "sts",
    operation: "GetCallerIdentity",
    profile: "e2e",
    region: null,
    resource: null,
    phase,
    startedAt: "2026-12-16T10:00:00Z",
    finishedAt: phase === "running" ? null : "2026-12-16T10:00:01Z",
    durationMs: phase === "running" ? null : 40,
    attemptCount: null,
    error,
    resultSummary: phase === "succeeded" ? { account: "123456789012345678901" } : null,
    requestSummary: null,
  },
});

const rowsText = () => screen.queryAllByTestId("activity-row").map((row) => row.textContent ?? "");

it("shows the table tab's calls, marks a failure with its cause, expands, filters and downloads", async () => {
  const transport = mount([tableTab], tableTab);
  const failure = { message: "dispatch failure", userMessage: "No credentials were found for profile nokeys.", awsErrorCode: null, awsRequestId: "req-9", httpStatus: 403 };
  await emit(transport, [
    ["aws-call-started", sts("ok", "running", tableTab.id)],
    ["aws-call-finished", sts("ok", "succeeded", tableTab.id)],
    ["aws-call-started", sts("bad", "running", tableTab.id)],
    ["aws-call-failed", sts("bad", "failed", tableTab.id, failure)],
    ["aws-call-finished", sts("elsewhere", "succeeded", "another-tab")],
    [
      "backend-log",
      {
        timestamp: { secs_since_epoch: 1_797_000_000, nanos_since_epoch: 0 },
        level: "info",
        group: { type: "table", arn: ARN },
        operationType: "scan",
        details: { type: "tableOperation", itemsCount: 3, scannedCount: 3, params: {} },
        durationMs: 9,
        requestId: "",
      },
    ],
  ]);
  await waitFor(() => expect(rowsText()).toHaveLength(3));
  expect(rowsText().filter((text) => text.includes("STS.GetCallerIdentity"))).toHaveLength(2);
  const failed = screen.getAllByTestId("activity-row").find((row) => row.getAttribute("data-level") === "error")!;
  expect(within(failed).getByTestId("activity-cause").textContent).toBe("No credentials were found for profile nokeys.");

  fireEvent.click(failed);
  const open = screen.getAllByTestId("activity-row").find((row) => row.getAttribute("data-level") === "error")!;
  expect(open.textContent).toContain("Cause");
  expect(open.textContent).toContain("request id req-9");
  expect(open.textContent).toContain("status 403");
  expect(open.textContent).toContain("Context");
  expect(open.textContent).toContain("profile e2e");

  fireEvent.change(screen.getByPlaceholderText("Filter..."), { target: { value: "nokeys" } });
  await waitFor(() => expect(rowsText()).toHaveLength(1));
  fireEvent.change(screen.getByPlaceholderText("Filter..."), { target: { value: "" } });
  await waitFor(() => expect(rowsText()).toHaveLength(3));

  // The download: one JSON file of the rows in export form, exact digits.
  let saved: Blob | null = null;
  const create = vi.fn((blob: Blob) => ((saved = blob), "blob:test"));
  Object.assign(URL, { createObjectURL: create, revokeObjectURL: () => {} });
  const clicked = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    expect(this.download).toMatch(/^corvabel-activity-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\.json$/);
  });
  const menu = screen.getByLabelText("Activity options");
  fireEvent.keyDown(menu, { key: "Enter" });
  fireEvent.click(await screen.findByText("Download Activity"));
  expect(clicked).toHaveBeenCalledOnce();
  const text = await new Promise<string>((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.readAsText(saved!);
  });
  const exported = JSON.parse(text);
  expect(saved!.type).toBe("application/json");
  expect(exported.map((row: { kind: string }) => row.kind).sort()).toEqual(["awsCall", "awsCall", "operationLog"]);
  const ok = exported.find((row: { id: string }) => row.id === "aws:ok");
  expect(ok.awsCall.resultSummary.account).toBe("123456789012345678901");
  clicked.mockRestore();
}, 60_000);

it("in the discovery settings tab shows and clears only that tab's calls", async () => {
  const transport = mount([tableTab, settingsTab], settingsTab);
  await emit(transport, [
    ["aws-call-finished", sts("mine", "succeeded", settingsTab.id)],
    ["aws-call-started", sts("mine-running", "running", settingsTab.id)],
    ["aws-call-finished", sts("table", "succeeded", tableTab.id)],
    [
      "backend-log",
      { level: "info", group: { type: "system" }, operationType: "scan", details: { type: "systemOperation" }, durationMs: 1 },
    ],
  ]);
  await waitFor(() => expect(rowsText()).toHaveLength(2));
  fireEvent.click(screen.getByText("Clear"));
  await waitFor(() => expect(rowsText()).toHaveLength(1));
  expect(screen.getAllByTestId("activity-row")[0]!.getAttribute("data-row-id")).toBe("aws:mine-running");
}, 60_000);

it.each([
  ["the tab's own query again when the logged one is the same", { value: "1" }, true],
  ["nothing old when only the sort key differs (the new parameters read by themselves)", { value: "2" }, false],
])("a query line's Run reads %s", async (_name, sk, refetched) => {
  const queryParams = { pk: { type: "string", value: "a" }, indexName: "base-table", sk: { type: "number", value: "1" }, skOperation: "equals", scanIndexForward: true };
  const tab = { ...tableTab, mode: "scan", queryParams };
  const queryClient = new QueryClient();
  queryClient.setQueryData(["table-schema", ARN, "dev"], { pk: { name: "pk", kind: "S" }, sk: { name: "sk", kind: "N" }, indexes: [] });
  const refetch = vi.spyOn(queryClient, "refetchQueries").mockResolvedValue(undefined);
  const transport = mount([tab], tab, queryClient);
  const logged = { ...queryParams, sk: { type: "number", ...sk } };
  await emit(transport, [
    [
      "backend-log",
      {
        timestamp: { secs_since_epoch: 1_797_000_000, nanos_since_epoch: 0 },
        level: "info",
        group: { type: "table", arn: ARN },
        operationType: "query",
        details: { type: "tableOperation", itemsCount: 1, scannedCount: 1, params: logged },
        durationMs: 9,
        requestId: "",
      },
    ],
  ]);
  fireEvent.click(await screen.findByRole("button", { name: "Retry query" }));
  if (refetched) {
    expect(refetch).toHaveBeenCalledWith({
      queryKey: ["table-query", ARN, "dev", '{"indexName":"base-table","pk":{"type":"string","value":"a"},"sk":{"type":"number","value":"1"},"skOperation":"equals","scanIndexForward":true}'],
      exact: true,
    });
  } else {
    expect(refetch).not.toHaveBeenCalled();
  }
});
