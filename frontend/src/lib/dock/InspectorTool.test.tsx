import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, expect, it } from "vitest";

import { IpcClient } from "../ipc/client";
import { FakeTransport } from "../ipc/fakeTransport";
import { IpcProvider } from "../ipc/IpcProvider";
import { parseJson } from "../ipc/json";
import { newTableTab } from "../tabs/ids";
import { SecondarySidebarProvider, useSecondarySidebar } from "../tabs/SecondarySidebarProvider";
import { TabProvider } from "../tabs/TabProvider";
import { InspectorTool } from "./InspectorTool";

afterEach(cleanup);

it("shows the active tab's display with the exact digits of its numbers", () => {
  const tab = newTableTab({ name: "A", arn: "arn:a", profile: "p" });
  const values = new Map([
    ["corvabel:tabs", JSON.stringify([tab])],
    ["corvabel:activeTab", JSON.stringify(tab.id)],
  ]);
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  let inspector: ReturnType<typeof useSecondarySidebar> | null = null;
  function Probe() {
    inspector = useSecondarySidebar();
    return null;
  }
  render(
    <IpcProvider client={new IpcClient(new FakeTransport())}>
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter>
          <TabProvider storage={storage}>
            <SecondarySidebarProvider>
              <Probe />
              <InspectorTool />
            </SecondarySidebarProvider>
          </TabProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>,
  );
  expect(screen.getByText("No item selected")).toBeTruthy();
  act(() => inspector!.setJsonData("Row Data", parseJson('{"id":12345678901234567890,"n":"<b>x</b>"}')));
  expect(screen.getByText("Row Data")).toBeTruthy();
  const text = screen.getByTestId("inspector-display").querySelector("pre")!.textContent;
  expect(text).toContain('"id": 12345678901234567890');
  expect(text).toContain('"n": "<b>x</b>"');
});
