import { EditorView } from "@codemirror/view";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, expect, it } from "vitest";

// jsdom has no layout: the editor measures text ranges.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

import { InspectorTool } from "../../frame/dock/InspectorTool";
import { newTableTab } from "../../frame/tabs/ids";
import { SecondarySidebarProvider, useSecondarySidebar } from "../../frame/tabs/SecondarySidebarProvider";
import { TabProvider } from "../../frame/tabs/TabProvider";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport } from "../../lib/ipc/fakeTransport";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { parseJson } from "../../lib/ipc/json";
import { cellCopyText } from "../tab/cells";
import { StagedUpdatesProvider, useStagedUpdates } from "../staged/StagedUpdatesProvider";

afterEach(cleanup);

const SLOW = { timeout: 15000 };
const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";
const schema = { pk: { name: "pk", kind: "S" as const } };

function setup() {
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
    <IpcProvider client={new IpcClient(new FakeTransport())}>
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

it("shows other displays read-only", () => {
  const seen = setup();
  act(() => seen.sidebar!.setJsonData("Result Row", { a: 1 }));
  expect(screen.getByText("Result Row")).toBeTruthy();
  expect(screen.queryByTestId("inspector-editor")).toBeNull();
  expect(screen.getByTestId("inspector-display").querySelector("pre")?.textContent).toBe('{\n  "a": 1\n}');
});
