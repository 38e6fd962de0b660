import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, expect, it } from "vitest";

import { newTableTab } from "../../lib/tabs/ids";
import { TabProvider, useTabs } from "../../lib/tabs/TabProvider";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport } from "../../lib/ipc/fakeTransport";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { TableSelectionProvider, useTableSelection } from "./TableSelectionProvider";

afterEach(cleanup);

it("keeps a selection per tab and mode and drops the entries of a closed tab", () => {
  const a = newTableTab({ name: "a", arn: "arn:a", profile: "p" });
  const b = newTableTab({ name: "b", arn: "arn:b", profile: "p" });
  const values = new Map([["corvabel:tabs", JSON.stringify([a, b])], ["corvabel:activeTab", JSON.stringify(a.id)]]);
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  let selection: ReturnType<typeof useTableSelection> | null = null;
  let tabs: ReturnType<typeof useTabs> | null = null;
  function Probe() {
    selection = useTableSelection();
    tabs = useTabs();
    return null;
  }
  render(
    <IpcProvider client={new IpcClient(new FakeTransport())}>
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter>
          <TabProvider storage={storage}>
            <TableSelectionProvider>
              <Probe />
            </TableSelectionProvider>
          </TabProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>,
  );
  const s = () => selection!;
  act(() => {
    s().setSelectedRowKeys(a.id, "scan", ["r1", "r2"]);
    s().setFocusedRowKey(a.id, "scan", "r2");
    s().setSelectedRowKeys(a.id, "query", ["q1"]);
    s().setSelectedRowKeys(b.id, "scan", ["x"]);
  });
  expect(s().getSelection(a.id, "scan")).toEqual({ selectedRowKeys: ["r1", "r2"], focusedRowKey: "r2" });
  expect(s().getSelection(a.id, "query")).toEqual({ selectedRowKeys: ["q1"], focusedRowKey: null });

  act(() => s().clearSelection(a.id, "query"));
  expect(s().getSelection(a.id, "query").selectedRowKeys).toEqual([]);
  expect(s().getSelection(a.id, "scan").selectedRowKeys).toEqual(["r1", "r2"]);

  act(() => tabs!.removeTab(b.id));
  expect(s().getSelection(b.id, "scan").selectedRowKeys).toEqual([]);
  act(() => s().clearTabSelection(a.id));
  expect(s().getSelection(a.id, "scan")).toEqual({ selectedRowKeys: [], focusedRowKey: null });
});
