import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { IpcClient } from "../ipc/client";
import { FakeTransport, ok } from "../ipc/fakeTransport";
import { IpcProvider } from "../ipc/IpcProvider";
import { newTableTab } from "./ids";
import { TabProvider, useTabs, type TabContextValue } from "./TabProvider";
import { useTabNotesWriter, type TabNotes } from "./tabNotes";
import { TabStrip } from "./TabStrip";
import type { Tab } from "./types";

const arn = (region: string, name: string) => `arn:aws:dynamodb:${region}:123456789012:table/${name}`;
const east = newTableTab({ name: "orders", arn: arn("us-east-1", "orders"), profile: "local" });
const west = newTableTab({ name: "orders", arn: arn("us-west-2", "orders"), profile: "local" });
const small = newTableTab({ name: "small", arn: arn("us-east-1", "small"), profile: "local" });

// The room the strip measures (jsdom lays nothing out): null for all tabs.
let stripWidth = 0;
beforeEach(() => {
  stripWidth = 0;
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(() => stripWidth);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function setup(seed: Tab[], active: string) {
  const values = new Map([
    ["corvabel:tabs", JSON.stringify(seed)],
    ["corvabel:activeTab", JSON.stringify(active)],
  ]);
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  const transport = new FakeTransport().on("cancel_table_reads", () => ok("true"));
  const seen: { tabs: TabContextValue | null; notes: TabNotes | null } = { tabs: null, notes: null };
  function Probe() {
    seen.tabs = useTabs();
    seen.notes = useTabNotesWriter();
    return null;
  }
  render(
    <IpcProvider client={new IpcClient(transport)}>
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter initialEntries={["/"]}>
          <TabProvider storage={storage}>
            <TabStrip />
            <Probe />
          </TabProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>,
  );
  return { tabs: () => seen.tabs!, notes: () => seen.notes! };
}

const tabOf = (id: string) => screen.getAllByRole("tab").find((tab) => tab.getAttribute("data-tab-id") === id)!;

describe("TabStrip", () => {
  it("tells same-named tabs apart, hovers with where each points and marks held work", () => {
    const { notes } = setup([east, west, small], small.id);
    expect([east, west, small].map((tab) => tabOf(tab.id).getAttribute("aria-label"))).toEqual(["orders · us-east-1", "orders · us-west-2", "small"]);
    expect(tabOf(west.id).title).toBe("orders · us-west-2\nlocal · us-west-2");
    expect(tabOf(west.id).querySelector("[data-tab-work]")).toBeNull();

    act(() => notes().setWork(west.id, "staged-changes", "1 staged change"));
    expect(tabOf(west.id).querySelector("[data-tab-work]")).not.toBeNull();
    expect(tabOf(west.id).getAttribute("aria-label")).toBe("orders · us-west-2, 1 staged change");
    expect(tabOf(west.id).title).toBe("orders · us-west-2\nlocal · us-west-2\n1 staged change");
    expect(within(tabOf(west.id)).getByRole("button", { name: "Close orders · us-west-2" })).toBeTruthy();
  });

  it("is one stop of the Tab key; Delete closes the focused tab, asking what a click asks", async () => {
    const { tabs } = setup([east, west, small], west.id);
    const strip = screen.getByTestId("tab-strip");
    const stops = [...strip.querySelectorAll<HTMLElement>("button, [tabindex]")].filter((element) => element.tabIndex >= 0 && !element.closest("[aria-hidden=true]"));
    expect(stops).toEqual([tabOf(west.id)]);

    // A tab with a question keeps its place when the question says so.
    let ask = false;
    act(() => void tabs().registerRequestTabCloseHandler(west.id, () => ask));
    act(() => tabOf(west.id).focus());
    await act(async () => void fireEvent.keyDown(tabOf(west.id), { key: "Delete" }));
    expect(tabs().tabs.map((tab) => tab.id)).toEqual([east.id, west.id, small.id]);
    ask = true;
    await act(async () => void fireEvent.keyDown(tabOf(west.id), { key: "Delete" }));
    expect(tabs().tabs.map((tab) => tab.id)).toEqual([east.id, small.id]);
    // The keyboard goes on from the tab now active.
    await waitFor(() => expect(document.activeElement).toBe(tabOf(small.id)));
  });

  it("offers a close for every tab its menu holds", async () => {
    stripWidth = 250;
    const { tabs } = setup([east, west, small], east.id);
    expect(screen.getAllByRole("tab")).toHaveLength(2);
    act(() => void fireEvent.keyDown(screen.getByRole("button", { name: "More tabs (1)" }), { key: "Enter" }));
    const item = await screen.findByRole("menuitem", { name: "small" });
    expect(item.title).toBe("small\nlocal · us-east-1");
    fireEvent.click(within(item).getByRole("button", { name: "Close small" }));
    await waitFor(() => expect(tabs().tabs.map((tab) => tab.id)).toEqual([east.id, west.id]));
    // Closing it chose nothing: the active tab stays.
    expect(tabs().activeTabId).toBe(east.id);
  });

  it("closes a menu's tab with Delete", async () => {
    stripWidth = 250;
    const { tabs } = setup([east, west, small], east.id);
    act(() => void fireEvent.keyDown(screen.getByRole("button", { name: "More tabs (1)" }), { key: "Enter" }));
    const item = await screen.findByRole("menuitem", { name: "small" });
    await act(async () => void fireEvent.keyDown(item, { key: "Delete" }));
    await waitFor(() => expect(tabs().tabs.map((tab) => tab.id)).toEqual([east.id, west.id]));
  });
});
