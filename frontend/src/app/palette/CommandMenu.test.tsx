import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, expect, it } from "vitest";

import { App } from "../App";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, err, ok } from "../../lib/ipc/fakeTransport";

// The panels and the list measure and scroll themselves; jsdom has no layout.
beforeAll(() => {
  Element.prototype.scrollIntoView ??= function scrollIntoView() {};
});

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  window.history.replaceState(null, "", "/");
});

const PLACEHOLDER = "Search tables, SQL sources, requests or type a command…";
const arn = "arn:aws:dynamodb:us-east-1:000000000000:table/Orders";

it("toggles with Ctrl+K and opens a chosen table's tab 100 ms after closing", async () => {
  const state = { databases: { dev: { "us-east-1": [{ name: "Orders", arn }] } } };
  const transport = new FakeTransport().on("get_app_state", () => ok(JSON.stringify(state)));
  render(<App ipc={new IpcClient(transport)} />);
  const title = await screen.findByTestId("title-bar");
  expect(title.textContent).toContain("No table selected");

  const ctrlK = () => act(() => void fireEvent.keyDown(window, { key: "k", ctrlKey: true }));
  // The first opening may wait for the palette's code.
  ctrlK();
  expect(await screen.findByPlaceholderText(PLACEHOLDER)).toBeTruthy();
  ctrlK();
  await waitFor(() => expect(screen.queryByPlaceholderText(PLACEHOLDER)).toBeNull());

  // The command key works as well; the table is listed under its group.
  act(() => void fireEvent.keyDown(window, { key: "K", metaKey: true }));
  expect(screen.getByText("DynamoDB tables")).toBeTruthy();
  fireEvent.click(screen.getByText("Orders"));
  // The palette closes first, in the same turn; the tab opens only after the
  // delay (checked before any timer could run, so a slow machine cannot
  // pass the delay in between).
  expect(screen.queryByPlaceholderText(PLACEHOLDER)).toBeNull();
  expect(title.textContent).toContain("No table selected");
  await waitFor(() => expect(title.textContent).toContain("dev : us-east-1 : Orders"));
  expect(screen.getByTestId("tab-count").textContent).toBe("1 tab");

  // Chosen again: the open tab is activated, not opened twice.
  ctrlK();
  fireEvent.click(screen.getAllByText("Orders").find((node) => node.closest("[cmdk-item]"))!);
  await waitFor(() => expect(screen.queryByPlaceholderText(PLACEHOLDER)).toBeNull());
  await act(() => new Promise((resolve) => setTimeout(resolve, 150)));
  expect(screen.getByTestId("tab-count").textContent).toBe("1 tab");
}, 60_000);

it("lists a table two profiles reach once per profile, each opening its own profile's tab", async () => {
  const state = { databases: { dev: { "us-east-1": [{ name: "Orders", arn }] }, prod: { "us-east-1": [{ name: "Orders", arn }] } } };
  const transport = new FakeTransport().on("get_app_state", () => ok(JSON.stringify(state)));
  render(<App ipc={new IpcClient(transport)} />);
  const title = await screen.findByTestId("title-bar");
  act(() => void fireEvent.keyDown(window, { key: "k", ctrlKey: true }));
  // Searched, so the entries come through the search index.
  fireEvent.change(await screen.findByPlaceholderText(PLACEHOLDER), { target: { value: "Ord" } });
  await waitFor(() => expect(screen.getAllByText("Ord").length).toBeGreaterThan(1));
  const entries = screen.getAllByText("Ord").map((node) => node.closest("[cmdk-item]")).filter((item): item is Element => item !== null);
  expect(entries.map((item) => item.textContent)).toEqual([expect.stringContaining("dev"), expect.stringContaining("prod")]);
  // Chosen by the keyboard: the second entry is prod's alone.
  const input = screen.getByPlaceholderText(PLACEHOLDER);
  fireEvent.keyDown(input, { key: "ArrowDown" });
  await waitFor(() => expect(entries.map((item) => item.getAttribute("aria-selected"))).toEqual(["false", "true"]));
  fireEvent.keyDown(input, { key: "Enter" });
  await waitFor(() => expect(title.textContent).toContain("prod : us-east-1 : Orders"));
}, 60_000);

it("says when the requests cannot be listed or watched, and reads them again when reopened", async () => {
  let fail = true;
  const snap = { path: "/w/shop/orders.wexl", sourceDirectory: "/w/shop", revision: "r1", document: { name: "orders" }, diagnostics: [] };
  let listener = 100;
  const transport = new FakeTransport()
    .on("get_app_state", () => ok("{}"))
    .on("wexl_environments", () => ok("{}"))
    .on("wexl_discover", () => (fail ? err(JSON.stringify("The collections folder cannot be read.")) : ok(JSON.stringify({ collections: [{ path: "/w/shop", requests: [snap] }] }))))
    .on("plugin:event|listen", (args) =>
      (args as { event?: string }).event === "wexl_collections_changed" ? err(JSON.stringify("no watcher")) : ok(String(listener++)),
    );
  render(<App ipc={new IpcClient(transport)} />);
  await screen.findByTestId("title-bar");
  const ctrlK = () => act(() => void fireEvent.keyDown(window, { key: "k", ctrlKey: true }));
  ctrlK();
  await screen.findByPlaceholderText(PLACEHOLDER);
  const alert = await screen.findByText("The collections folder cannot be read. Reopen the command menu to try again.");
  expect(alert.closest('[role="alert"]')!.textContent).toContain("Request changes cannot be watched. Reopen the command menu to refresh them.");

  fail = false;
  ctrlK();
  await waitFor(() => expect(screen.queryByPlaceholderText(PLACEHOLDER)).toBeNull());
  ctrlK();
  await waitFor(() => expect(screen.queryByText(/Reopen the command menu to try again/)).toBeNull());
  expect(await screen.findByText("orders")).toBeTruthy();
}, 60_000);
