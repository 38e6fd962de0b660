import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { tabFromSnapshot } from "./model";
import { RequestCollectionsSidebar } from "./RequestCollectionsSidebar";
import { argsOf, deferred, renderWithShell } from "../environments/testSupport";

afterEach(cleanup);

const snap = (path: string, name: string) => ({ path, sourceDirectory: "/w/shop", revision: "r1", document: { version: "1.0", name }, diagnostics: [] });
const shop = {
  path: "/w/shop",
  requests: [snap("/w/shop/orders.wexl", "orders"), snap("/w/shop/other.wexl", "Refunds")],
  diagnostics: [
    { code: "E", message: "bad key", path: "/w/shop/x.wexl", line: 2, column: 5 },
    { code: "E", message: "bad file", path: "/w/shop/y.wexl" },
    { code: "E", message: "odd" },
  ],
};
const json = (value: unknown) => ok(JSON.stringify(value));

function shell(discovery: unknown = { collections: [shop], legacyPaths: [], diagnostics: [] }) {
  return new FakeTransport().on("wexl_discover", () => json(discovery)).on("wexl_environments", () => json({}));
}

async function expandShop() {
  fireEvent.click(await screen.findByRole("button", { name: /shop/ }));
}

describe("the collections sidebar", () => {
  it("says it is loading, then what to do with nothing listed", async () => {
    const transport = new FakeTransport().on("wexl_environments", () => json({}));
    const answers = deferred(transport, "wexl_discover");
    renderWithShell(<RequestCollectionsSidebar />, { transport });
    expect(await screen.findByText("Loading collections…")).toBeTruthy();
    await waitFor(() => expect(answers.length).toBeGreaterThan(0));
    await act(async () => answers.forEach((answer) => answer(json({ collections: [], legacyPaths: [], diagnostics: [] }))));
    expect(await screen.findByText("Create or open a collection to start a request.")).toBeTruthy();
  });

  it("reads again after a change that arrives during a load, and the older answer never wins", async () => {
    const transport = new FakeTransport().on("wexl_environments", () => json({}));
    const answers = deferred(transport, "wexl_discover");
    renderWithShell(<RequestCollectionsSidebar />, { transport });
    await waitFor(() => expect(answers.length).toBe(1));
    // Subscribed, then two watch events for one save: all during the first load.
    await act(async () => {
      transport.emit("wexl_collections_changed");
      transport.emit("wexl_collections_changed");
    });
    expect(answers.length).toBe(1);
    await act(async () => answers[0]!(json({ collections: [{ ...shop, path: "/w/before" }] })));
    await waitFor(() => expect(answers.length).toBe(2));
    await act(async () => answers[1]!(json({ collections: [{ ...shop, path: "/w/after" }] })));
    expect(screen.getByRole("button", { name: /after/ })).toBeTruthy();
    expect(screen.queryByText(/before/)).toBeNull();
    expect(transport.callsOf("wexl_discover")).toBe(2);
  });

  it("counts and locates the diagnostics of a collection", async () => {
    renderWithShell(<RequestCollectionsSidebar />, { transport: shell() });
    expect(await screen.findByText("3 issues")).toBeTruthy();
    await expandShop();
    const list = screen.getByTestId("diagnostics");
    expect(list.textContent).toContain("/w/shop/x.wexl:2:5 bad key");
    expect(list.textContent).toContain("/w/shop/y.wexl bad file");
    expect(within(list).getAllByRole("button", { name: "Reveal file" })).toHaveLength(2);
  });

  it("activates a request already open and invokes nothing", async () => {
    const transport = shell();
    const open = tabFromSnapshot(snap("/w/shop/orders.wexl", "orders"));
    const { tabs } = renderWithShell(<RequestCollectionsSidebar />, { transport, tabs: [open, { id: "t", label: "T", path: "/", profile: "p", type: "table", tableArn: "a" }], active: "t" });
    await expandShop();
    fireEvent.click(screen.getByRole("button", { name: "orders" }));
    expect(tabs().activeTabId).toBe(open.id);
    expect(transport.callsOf("wexl_load")).toBe(0);
  });

  it("opens only the last of two fast clicks", async () => {
    const transport = shell();
    const answers = deferred(transport, "wexl_load");
    const { tabs } = renderWithShell(<RequestCollectionsSidebar />, { transport });
    await expandShop();
    fireEvent.click(screen.getByRole("button", { name: "orders" }));
    fireEvent.click(screen.getByRole("button", { name: "Refunds" }));
    await waitFor(() => expect(answers.length).toBe(2));
    await act(async () => answers[1]!(json(snap("/w/shop/other.wexl", "Refunds"))));
    await act(async () => answers[0]!(json(snap("/w/shop/orders.wexl", "orders"))));
    expect(tabs().tabs.map((tab) => tab.label)).toEqual(["Refunds"]);
    expect(tabs().tabs[0]).toMatchObject({ wexlPath: "/w/shop/other.wexl", wexlRevision: "r1" });
  });

  it.each([
    ["Collection", "Enter a name without reserved filename characters."],
    ["drafts.", "Enter a name without reserved filename characters."],
    ["../up", "Enter a name without reserved filename characters."],
    ["orders", "A request with this name already exists."],
    ["Refunds", "A request with this name already exists."],
  ])("refuses the new request %s", async (name, message) => {
    const transport = shell();
    const { tabs } = renderWithShell(<RequestCollectionsSidebar />, { transport });
    await expandShop();
    fireEvent.click(screen.getByRole("button", { name: "New request" }));
    fireEvent.change(screen.getByLabelText("Request name"), { target: { value: name } });
    fireEvent.click(screen.getByRole("button", { name: "Create request" }));
    expect(screen.getByRole("alert").textContent).toBe(message);
    expect(tabs().tabs).toHaveLength(0);
  });

  it("opens a new request in a tab without writing anything", async () => {
    const transport = shell();
    const { tabs } = renderWithShell(<RequestCollectionsSidebar />, { transport });
    await expandShop();
    fireEvent.click(screen.getByRole("button", { name: "New request" }));
    fireEvent.change(screen.getByLabelText("Request name"), { target: { value: " drafts " } });
    fireEvent.click(screen.getByRole("button", { name: "Create request" }));
    expect(tabs().tabs[0]).toMatchObject({ wexlPath: "/w/shop/drafts.wexl", label: "drafts", wexlDraft: { version: "1.0", name: "drafts", operations: [] } });
    expect(transport.calls.filter((call) => call.name.startsWith("wexl_") && !["wexl_discover", "wexl_environments"].includes(call.name))).toEqual([]);
  });

  it("creates a collection into the base folder, refusing a bad name first", async () => {
    const transport = shell({ collections: [], legacyPaths: [] })
      .on("get_requests_base_path_command", () => json("/home/u/requests"))
      .on("wexl_create_collection", () => json({ path: "/home/u/requests/Shop", requests: [] }));
    renderWithShell(<RequestCollectionsSidebar />, { transport });
    fireEvent.click(await screen.findByRole("button", { name: "New collection" }));
    await waitFor(() => expect((screen.getByLabelText("Directory") as HTMLInputElement).value).toBe("/home/u/requests"));
    fireEvent.change(screen.getByLabelText("Collection name"), { target: { value: "a|b" } });
    fireEvent.click(screen.getByRole("button", { name: "Create collection" }));
    expect(screen.getByRole("alert").textContent).toBe("Enter a name without reserved filename characters.");
    expect(transport.callsOf("wexl_create_collection")).toBe(0);
    fireEvent.change(screen.getByLabelText("Collection name"), { target: { value: " Shop " } });
    fireEvent.click(screen.getByRole("button", { name: "Create collection" }));
    expect(await screen.findByText("No requests yet.")).toBeTruthy();
    expect(argsOf(transport, "wexl_create_collection")).toEqual([{ request: { basePath: "/home/u/requests", name: "Shop" } }]);
    expect(screen.queryByTestId("new-collection-form")).toBeNull();
  });

  it("shows a folder of older requests as an older collection when opened, without an error", async () => {
    const transport = shell({ collections: [], legacyPaths: [] })
      .on("plugin:dialog|open", () => json("/w/old"))
      .on("wexl_track_collection", () => err(JSON.stringify("MIGRATION_REQUIRED: older request files")))
      .on("wexl_legacy_requests", () => json(["alpha", "beta"]));
    renderWithShell(<RequestCollectionsSidebar />, { transport });
    fireEvent.click(await screen.findByRole("button", { name: "Open collection" }));
    const row = await screen.findByTestId("older-collection-row");
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(within(row).getByRole("button", { name: /old/ }));
    expect(await screen.findByRole("button", { name: "beta" })).toBeTruthy();
    expect(argsOf(transport, "wexl_legacy_requests")[0]).toEqual({ request: { path: "/w/old" } });
  });

  it("lists an older path that is also a collection only as a collection, and retries a failed name list", async () => {
    let fail = true;
    const transport = shell({ collections: [shop], legacyPaths: ["/w/shop", "/w/old"] }).on("wexl_legacy_requests", () =>
      fail ? err(JSON.stringify("FILE_ERROR: unreadable")) : json([]),
    );
    renderWithShell(<RequestCollectionsSidebar />, { transport });
    const rows = await screen.findAllByTestId("older-collection-row");
    expect(rows.map((row) => row.getAttribute("data-path"))).toEqual(["/w/old"]);
    fireEvent.click(within(rows[0]!).getByRole("button", { name: /old/ }));
    expect(await screen.findByText("Couldn’t load requests.")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("No requests yet.")).toBeTruthy();
  });

  it("migrates an older collection and opens the request, or says it is gone", async () => {
    const migrated = { path: "/w/old", requests: [{ ...snap("/w/old/alpha.wexl", "alpha"), sourceDirectory: "/w/old" }] };
    let discovery: unknown = { collections: [], legacyPaths: ["/w/old"] };
    const transport = shell()
      .on("wexl_discover", () => json(discovery))
      .on("wexl_legacy_requests", () => json(["alpha", "beta"]))
      .on("wexl_migrate", () => {
        discovery = { collections: [migrated], legacyPaths: [] };
        return json({ path: "/w/old" });
      })
      .on("wexl_track_collection", () => json(migrated));
    const { tabs } = renderWithShell(<RequestCollectionsSidebar />, { transport });
    fireEvent.click(await screen.findByRole("button", { name: /old/ }));
    fireEvent.click(await screen.findByRole("button", { name: "beta" }));
    expect(screen.getByText("Migrate ‘old’ to open its requests.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Migrate collection" }));
    expect((await screen.findByTestId("migration-error")).textContent).toBe(
      "This request is no longer in the collection. Close this dialog and choose another request.",
    );
    expect(screen.getAllByTestId("collection-row").map((row) => row.getAttribute("data-path"))).toEqual(["/w/old"]);
    expect(tabs().tabs).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByText("Migrate collection?")).toBeNull());
    expect(argsOf(transport, "wexl_migrate")).toEqual([{ request: { path: "/w/old" } }]);
  });

  it("migrates and opens the clicked request", async () => {
    const migrated = { path: "/w/old", requests: [{ ...snap("/w/old/alpha.wexl", "alpha"), sourceDirectory: "/w/old" }] };
    const transport = shell({ collections: [], legacyPaths: ["/w/old"] })
      .on("wexl_legacy_requests", () => json(["alpha"]))
      .on("wexl_migrate", () => json({ path: "/w/old" }))
      .on("wexl_track_collection", () => json(migrated));
    const { tabs } = renderWithShell(<RequestCollectionsSidebar />, { transport });
    fireEvent.click(await screen.findByRole("button", { name: /old/ }));
    fireEvent.click(await screen.findByRole("button", { name: "alpha" }));
    fireEvent.click(screen.getByRole("button", { name: "Migrate collection" }));
    await waitFor(() => expect(tabs().tabs.map((tab) => tab.wexlPath)).toEqual(["/w/old/alpha.wexl"]));
    await waitFor(() => expect(screen.queryByText("Migrate collection?")).toBeNull());
  });

  it("says when the folder cannot be watched, and still lists", async () => {
    const transport = shell().on("plugin:event|listen", (args) =>
      (args as { event: string }).event === "wexl_collections_changed" ? err(JSON.stringify("inotify limit reached")) : ok("7"),
    );
    renderWithShell(<RequestCollectionsSidebar />, { transport });
    expect((await screen.findByTestId("collections-watch-error")).textContent).toBe(
      "inotify limit reached. Use Refresh collections to check for changes.",
    );
    expect(screen.getByRole("button", { name: /shop/ })).toBeTruthy();
  });
});
