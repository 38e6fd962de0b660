import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it } from "vitest";

import { newTableTab } from "../../frame/tabs/ids";
import { TabProvider, useTabs } from "../../frame/tabs/TabProvider";
import { currentToasts } from "../../frame/toast/toastStore";
import { IpcClient } from "../../lib/ipc/client";
import { err, FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import type { StagedChange } from "../editing/staged";
import { StagedUpdatesProvider, useStagedUpdates } from "./StagedUpdatesProvider";

afterEach(cleanup);

const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";
const schema = { pk: { name: "pk", kind: "S" as const } };
const update = (pk: string, v: unknown, was: unknown = "old"): StagedChange => ({
  operationType: "Update",
  originalData: { pk, v: was },
  updatedData: { pk, v },
  tableArn: ARN,
  profileName: "local",
  schema,
});

function setup(transport = new FakeTransport()) {
  const tab = newTableTab({ name: "orders", arn: ARN, profile: "local" });
  const values = new Map([["corvabel:tabs", JSON.stringify([tab])], ["corvabel:activeTab", JSON.stringify(tab.id)]]);
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  const seen: { staged: ReturnType<typeof useStagedUpdates> | null; tabs: ReturnType<typeof useTabs> | null; refreshes: number } = {
    staged: null,
    tabs: null,
    refreshes: 0,
  };
  function Probe() {
    seen.staged = useStagedUpdates();
    seen.tabs = useTabs();
    return null;
  }
  render(
    <IpcProvider client={new IpcClient(transport)}>
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter>
          <TabProvider storage={storage}>
            <StagedUpdatesProvider>
              <Probe />
            </StagedUpdatesProvider>
          </TabProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>,
  );
  act(() => void seen.staged!.registerRefreshCallback(tab.id, () => (seen.refreshes += 1)));
  const stored = () => seen.tabs!.tabs[0]?.stagedUpdates;
  return { seen, s: () => seen.staged!, stored, transport };
}

describe("StagedUpdatesProvider", () => {
  it("stages on the active tab, drops no-op changes and refreshes after each change", () => {
    const { seen, s, stored } = setup();
    act(() => {
      // Two changes in one event both stay.
      s().stageUpdates("a", update("a", "new"));
      s().stageUpdates({ b: update("b", "x"), c: update("c", "y") });
    });
    expect(Object.keys(s().updates)).toEqual(["a", "b", "c"]);
    expect(stored()).toBe(s().updates);
    expect(s().hasChanges).toBe(true);
    act(() => s().stageUpdates("a", update("a", "old"))); // back to the loaded value
    act(() => s().removeUpdate("b"));
    expect(Object.keys(s().updates)).toEqual(["c"]);
    act(() => s().clearUpdates());
    expect(s().updates).toEqual({});
    expect(s().hasChanges).toBe(false);
    expect(seen.refreshes).toBe(5);
  });

  it("commits in one batch and keeps a change staged while the write ran", async () => {
    let release: (text: string) => void = () => {};
    const transport = new FakeTransport().on("batch_write_table_items", () => new Promise<string>((resolve) => (release = resolve)));
    const { s } = setup(transport);
    act(() => s().stageUpdates("a", update("a", "new")));
    let done: Promise<void> = Promise.resolve();
    act(() => void (done = s().commitUpdates()));
    await waitFor(() => expect(transport.callsOf("batch_write_table_items")).toBe(1));
    expect(s().isCommitting).toBe(true);
    act(() => s().stageUpdates("b", update("b", "later")));
    await act(async () => {
      release(ok("null"));
      await done;
    });
    expect(Object.keys(s().updates)).toEqual(["b"]);
    expect(s().isCommitting).toBe(false);
    const sent = JSON.parse(transport.calls.find((call) => call.name === "batch_write_table_items")!.argsText) as {
      inputs: { operations: { operation_type: string; input: { condition_expression?: string } }[] }[];
    };
    expect(sent.inputs[0]?.operations).toMatchObject([{ operation_type: "Update", input: { condition_expression: "attribute_exists(#pk)" } }]);
  });

  it("keeps everything staged when the write fails, with the back end's message", async () => {
    const transport = new FakeTransport().on("batch_write_table_items", () => err(JSON.stringify("Transaction cancelled")));
    const { s } = setup(transport);
    act(() => s().stageUpdates("a", update("a", "new")));
    await act(async () => {
      await expect(s().commitUpdates()).rejects.toBeDefined();
    });
    expect(Object.keys(s().updates)).toEqual(["a"]);
    expect(currentToasts()[0]).toMatchObject({ title: "Error", description: "Transaction cancelled" });
  });

  it("refuses 101 changes for one table before any call", async () => {
    const { s, transport } = setup();
    const many = Object.fromEntries(Array.from({ length: 101 }, (_, i) => [`k${i}`, update(`k${i}`, i)]));
    act(() => s().stageUpdates(many));
    await act(async () => {
      await expect(s().commitUpdates()).rejects.toThrow(`Cannot process more than 100 operations for table ${ARN}`);
    });
    expect(transport.callsOf("batch_write_table_items")).toBe(0);
    expect(Object.keys(s().updates)).toHaveLength(101);
  });
});
