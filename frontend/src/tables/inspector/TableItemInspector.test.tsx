import { EditorView } from "@codemirror/view";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, expect, it } from "vitest";

// jsdom has no layout: the editor measures text ranges.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

import { ItemInspectorTool as InspectorTool } from "./ItemInspectorTool";
import { newTableTab } from "../../lib/tabs/ids";
import { SecondarySidebarProvider, useSecondarySidebar } from "../../lib/tabs/SecondarySidebarProvider";
import { TabProvider } from "../../lib/tabs/TabProvider";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { parseJson } from "../../lib/ipc/json";
import { cellCopyText } from "../tab/cells";
import { StagedUpdatesProvider, useStagedUpdates } from "../staged/StagedUpdatesProvider";

afterEach(cleanup);

const SLOW = { timeout: 15000 };
const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";
const schema = { pk: { name: "pk", kind: "S" as const } };

function setup(transport = new FakeTransport()) {
  const tab = newTableTab({ name: "orders", arn: ARN, profile: "local" });
  const values = new Map([["corvabel:tabs", JSON.stringify([tab])], ["corvabel:activeTab", JSON.stringify(tab.id)]]);
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  const seen: { sidebar: ReturnType<typeof useSecondarySidebar> | null; staged: ReturnType<typeof useStagedUpdates> | null } = { sidebar: null, staged: null };
  function Probe() {
    seen.sidebar = useSecondarySidebar();
    seen.staged = useStagedUpdates();
    return null;
  }
  render(
    <IpcProvider client={new IpcClient(transport)}>
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter>
          <TabProvider storage={storage}>
            <SecondarySidebarProvider>
              <StagedUpdatesProvider>
                <Probe />
                <InspectorTool />
              </StagedUpdatesProvider>
            </SecondarySidebarProvider>
          </TabProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>,
  );
  return seen;
}

async function editor(): Promise<EditorView> {
  const host = await screen.findByTestId("inspector-editor", {}, SLOW);
  await waitFor(() => expect(host.querySelector(".cm-editor")).not.toBeNull(), SLOW);
  return EditorView.findFromDOM(host.querySelector(".cm-editor") as HTMLElement) as EditorView;
}
const typeAll = (view: EditorView, text: string) =>
  act(() => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } }));

it("edits the inspected row: each text that parses stages an update of it, other text is ignored", async () => {
  const seen = setup();
  const row = parseJson('{"pk":"a","big":12345678901234567890123456789012345678,"v":1}') as Record<string, unknown>;
  act(() => seen.sidebar!.setJsonData("Row Data", row, { tableArn: ARN, profileName: "local", schema }));
  const view = await editor();
  expect(view.state.doc.toString()).toContain('"big": 12345678901234567890123456789012345678');

  typeAll(view, '{"pk":"a","big":12345678901234567890123456789012345678,"v":');
  typeAll(view, '{"pk":"a","big":12345678901234567890123456789012345678,"v":2}');
  await waitFor(() => expect(Object.keys(seen.staged!.updates)).toHaveLength(1), SLOW);
  const change = Object.values(seen.staged!.updates)[0]!;
  expect(change).toMatchObject({ operationType: "Update", originalData: row, tableArn: ARN, profileName: "local" });
  expect(cellCopyText(change.updatedData?.big)).toBe("12345678901234567890123456789012345678");
  expect(change.updatedData?.v).toBe(2);
  // The user's own text stays as typed.
  expect(view.state.doc.toString()).toBe('{"pk":"a","big":12345678901234567890123456789012345678,"v":2}');

  // A change staged elsewhere (a cell edit) shows in the editor.
  act(() => seen.staged!.stageUpdates(Object.keys(seen.staged!.updates)[0]!, { ...change, updatedData: { ...change.updatedData, v: 3 } }));
  await waitFor(() => expect(view.state.doc.toString()).toContain('"v": 3'), SLOW);

  // A pending edit is staged when the editor goes; text that does not parse
  // after it changes nothing.
  typeAll(view, '{"pk":"a","v":4}');
  typeAll(view, '{"pk":');
  act(() => screen.getByRole("button", { name: "Clear inspector data" }).click());
  expect(screen.getByText("No item selected")).toBeTruthy();
  expect(Object.values(seen.staged!.updates)[0]?.updatedData).toEqual({ pk: "a", v: 4 });
}, 60000);

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
// Types `text` key by key over the selection, as a user does.
function typeKeys(view: EditorView, text: string): void {
  for (const key of text) view.dispatch({ ...view.state.replaceSelection(key), userEvent: "input.type" });
}
// Puts the caret just after `marker` (or selects `marker` when asked).
function caretAfter(view: EditorView, marker: string, select = false): void {
  const at = view.state.doc.toString().indexOf(marker);
  expect(at).toBeGreaterThanOrEqual(0);
  view.dispatch(select ? { selection: { anchor: at, head: at + marker.length } } : { selection: { anchor: at + marker.length } });
}

it("never replaces what is being typed: a staging that lands mid-word leaves text and caret, and stages what is shown", async () => {
  const seen = setup();
  const row = parseJson('{"pk":"a","address":{"city":"東京","zip":"100"}}') as Record<string, unknown>;
  act(() => seen.sidebar!.setJsonData("Row Data", row, { tableArn: ARN, profileName: "local", schema }));
  const view = await editor();
  caretAfter(view, "東京", true);
  // The staging of "Zür" lands (and re-renders) while the user goes on typing.
  await act(async () => {
    typeKeys(view, "Zür");
    await sleep(600);
    typeKeys(view, "i");
  });
  await act(async () => {
    typeKeys(view, "ch");
    await sleep(600);
  });
  expect(view.state.doc.toString()).toContain('"city": "Zürich"');
  expect(view.state.doc.toString().slice(0, view.state.selection.main.head).endsWith("Zürich")).toBe(true);
  await waitFor(() => expect(Object.values(seen.staged!.updates)[0]?.updatedData).toEqual({ pk: "a", address: { city: "Zürich", zip: "100" } }), SLOW);
}, 60000);

it("after a commit shows the item as read, and edits there change only what the user changed", async () => {
  const transport = new FakeTransport().on("batch_write_table_items", () => ok("null"));
  const seen = setup(transport);
  const loaded = parseJson('{"pk":"a","city":"東京","zip":"100","n":0.1234567890123456789012345}') as Record<string, unknown>;
  const meta = { tableArn: ARN, profileName: "local", schema };
  act(() => seen.sidebar!.setJsonData("Row Data", loaded, meta));
  const view = await editor();
  caretAfter(view, "東京", true);
  act(() => typeKeys(view, "Zürich"));
  await waitFor(() => expect(Object.keys(seen.staged!.updates)).toHaveLength(1), SLOW);
  await act(() => seen.staged!.commitUpdates());
  expect(seen.staged!.updates).toEqual({});
  // Before and after the re-read, the inspector shows what the table holds.
  expect(view.state.doc.toString()).toContain('"city": "Zürich"');
  const reread = parseJson('{"pk":"a","city":"Zürich","zip":"100","n":0.1234567890123456789012345}') as Record<string, unknown>;
  act(() => seen.sidebar!.setJsonData("Row Data", reread, meta));
  expect(view.state.doc.toString()).toContain('"city": "Zürich"');

  // A later read (someone else changed n) moves neither the text typed nor the caret.
  caretAfter(view, '"zip": "1');
  const head = view.state.selection.main.head;
  const newer = parseJson('{"pk":"a","city":"Zürich","zip":"100","n":7}') as Record<string, unknown>;
  act(() => seen.sidebar!.setJsonData("Row Data", newer, meta));
  expect(view.state.doc.toString()).toContain('"n": 7');
  expect(view.state.selection.main.head).toBe(head);

  caretAfter(view, "100", true);
  act(() => typeKeys(view, "200"));
  await waitFor(() => expect(Object.keys(seen.staged!.updates)).toHaveLength(1), SLOW);
  await act(() => seen.staged!.commitUpdates());
  const sent = transport.calls.filter((call) => call.name === "batch_write_table_items").map((call) => parseJson(call.argsText) as { inputs: Array<{ operations: Array<{ input: Record<string, unknown> }> }> });
  expect(sent).toHaveLength(2);
  const second = sent[1]!.inputs[0]!.operations[0]!.input;
  expect(second.set_expression).toBe("#n0 = :v0");
  expect(second.expression_attribute_names).toEqual({ "#n0": "zip", "#pk": "pk" });
  expect(second.expression_attribute_values).toEqual({ ":v0": "200" });
}, 60000);

it("shows other displays read-only", () => {
  const seen = setup();
  act(() => seen.sidebar!.setJsonData("Result Row", { a: 1 }));
  expect(screen.getByText("Result Row")).toBeTruthy();
  expect(screen.queryByTestId("inspector-editor")).toBeNull();
  expect(screen.getByTestId("inspector-display").querySelector("pre")?.textContent).toBe('{\n  "a": 1\n}');
});
