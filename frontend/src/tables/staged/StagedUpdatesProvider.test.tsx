import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it } from "vitest";

import { newTableTab, tableTabId } from "../../lib/tabs/ids";
import { TabProvider, useTabs } from "../../lib/tabs/TabProvider";
import { useTabNotes, type TabNotesSnapshot } from "../../lib/tabs/tabNotes";
import { currentToasts } from "../../lib/toast/toastStore";
import { IpcClient } from "../../lib/ipc/client";
import { err, FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { LosslessNumber, parseJson, stringifyJson } from "../../lib/ipc/json";
import { planCommit } from "../editing/commit";
import type { StagedChange } from "../editing/staged";
import { StagedUpdatesProvider, useStagedUpdates } from "./StagedUpdatesProvider";

afterEach(cleanup);

const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";
const TAB_ID = tableTabId("local", ARN);
const schema = { pk: { name: "pk", kind: "S" as const } };
const update = (pk: string, v: unknown, was: unknown = "old"): StagedChange => ({
  operationType: "Update",
  originalData: { pk, v: was },
  updatedData: { pk, v },
  tableArn: ARN,
  profileName: "local",
  schema,
});

// `values` is the web view's storage; a second setup on the same values is a
// restart.
function setup(transport = new FakeTransport(), values = new Map<string, string>()) {
  const tab = newTableTab({ name: "orders", arn: ARN, profile: "local" });
  if (values.size === 0) {
    values.set("corvabel:tabs", JSON.stringify([tab]));
    values.set("corvabel:activeTab", JSON.stringify(tab.id));
  }
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  const seen: {
    staged: ReturnType<typeof useStagedUpdates> | null;
    tabs: ReturnType<typeof useTabs> | null;
    notes: TabNotesSnapshot | null;
    refreshes: number;
  } = {
    staged: null,
    tabs: null,
    notes: null,
    refreshes: 0,
  };
  function Probe() {
    seen.staged = useStagedUpdates();
    seen.tabs = useTabs();
    seen.notes = useTabNotes();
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
  it("asks before a table tab with staged changes closes, and before they are cleared", async () => {
    const { s, seen } = setup();
    const tabs = () => seen.tabs!;
    // Nothing staged: the tab closes at once.
    const other = newTableTab({ name: "other", arn: "arn:other", profile: "local" });
    act(() => tabs().addTab(other));
    await act(async () => expect(await tabs().requestCloseTab(other.id)).toBe(true));
    act(() => s().stageUpdates("a", update("a", "new")));
    // The tab carries the mark of its staged change.
    expect(seen.notes!.work.get(TAB_ID)).toEqual(["1 staged change"]);

    for (const [answer, closed] of [["Keep Editing", false], ["Discard 1 change", true]] as const) {
      let result: Promise<boolean> = Promise.resolve(false);
      act(() => void (result = tabs().requestCloseTab(TAB_ID)));
      await screen.findByRole("dialog", { name: "Discard staged changes?" });
      // Named as the title bar names it: another region's or profile's
      // "orders" is told apart.
      expect(screen.getByText("local : us-east-1 : orders has 1 change that has not been committed.")).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: answer }));
      await act(async () => expect(await result).toBe(closed));
      expect(tabs().tabs.some((tab) => tab.id === TAB_ID)).toBe(!closed);
    }
    expect(seen.notes!.work.get(TAB_ID)).toBeUndefined();

    // "Clear All" asks the same question of the active tab.
    act(() => tabs().addTab(newTableTab({ name: "orders", arn: ARN, profile: "local" })));
    act(() => s().stageUpdates("a", update("a", "new")));
    let cleared: Promise<boolean> = Promise.resolve(true);
    act(() => void (cleared = s().confirmDiscard()));
    fireEvent.click(await screen.findByRole("button", { name: "Keep Editing" }));
    await act(async () => expect(await cleared).toBe(false));
    expect(Object.keys(s().updates)).toEqual(["a"]);
  });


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

  it("restores a staged change after a restart exactly as staged, and commits the same write", async () => {
    // Items as the page reads them: exact numbers, a string set and binary.
    const original = parseJson(
      '{"pk":"a","big":12345678901234567890123456789012345678,"dec":0.1234567890123456789012345,"n":7,"tags":["x","y"],"photo":[0,1,255]}',
    ) as Record<string, unknown>;
    const updated = parseJson(
      '{"pk":"a","big":12345678901234567890123456789012345679,"dec":0.1234567890123456789012346,"n":7,"tags":["x","y","z"],"photo":[0,1,254]}',
    ) as Record<string, unknown>;
    const change: StagedChange = { ...update("a", null), originalData: original, updatedData: updated, originalTypes: { tags: "SS", photo: "B" } };
    const values = new Map<string, string>();
    const first = setup(new FakeTransport(), values);
    act(() => first.s().stageUpdates("a", change));
    cleanup();

    const transport = new FakeTransport().on("batch_write_table_items", () => ok("null"));
    const { s } = setup(transport, values);
    const restored = s().updates.a!;
    expect(restored).toStrictEqual(change);
    expect(restored.originalData!.big).toBeInstanceOf(LosslessNumber);
    await act(async () => {
      await s().commitUpdates();
    });
    const sent = transport.calls.find((call) => call.name === "batch_write_table_items")!.argsText;
    const plan = planCommit({ a: change });
    if ("error" in plan) throw new Error(plan.error);
    expect(sent).toBe(stringifyJson({ inputs: plan.inputs }));
    for (const text of [
      '":v0":12345678901234567890123456789012345679',
      '":v1":0.1234567890123456789012346',
      '":v2":{"SS":["x","y","z"]}',
      '":v3":{"B":"AAH+"}',
    ]) {
      expect(sent).toContain(text);
    }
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
