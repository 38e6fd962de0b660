import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { FakeTransport, ok } from "../lib/ipc/fakeTransport";
import { tabFromSnapshot } from "./model";
import { SaveQueryToCollectionDialog } from "./SaveQueryToCollectionDialog";
import { argsOf, renderWithShell } from "../environments/testSupport";

afterEach(cleanup);

const json = (value: unknown) => ok(JSON.stringify(value));
const snap = (path: string, name: string) => ({ path, sourceDirectory: "/w/shop", revision: "r1", document: { name }, diagnostics: [] });
const query = {
  tableArn: "arn:aws:dynamodb:eu-west-1:1:table/Orders",
  profileName: "dev",
  partitionKey: { name: "pk", value: { type: "string" as const, value: "cost$5" } },
};

function shell() {
  return new FakeTransport()
    .on("wexl_environments", () => json({}))
    .on("wexl_discover", () => json({ collections: [{ path: "/w/shop", requests: [snap("/w/shop/orders.wexl", "orders")] }] }))
    .on("wexl_save", (args) => {
      const { path, document } = (args as { request: { path: string; document: { name: string } } }).request;
      return json({ path, sourceDirectory: "/w/shop", revision: "r9", document, diagnostics: [] });
    });
}

function fill(name: string) {
  fireEvent.change(screen.getByLabelText("Request name"), { target: { value: name } });
  fireEvent.click(screen.getByRole("button", { name: "Save" }));
}

describe("saving a table query to a collection", () => {
  it.each([
    ["collection", "Enter a request name without reserved filename characters. The name collection is reserved."],
    ["a/b", "Enter a request name without reserved filename characters. The name collection is reserved."],
    ["orders", "A request with this name already exists. Choose a different name."],
    ["drafts", "A request with this name is already open. Choose a different name."],
  ])("refuses %s before saving", async (name, message) => {
    const transport = shell();
    renderWithShell(<SaveQueryToCollectionDialog query={query} onClose={() => {}} />, {
      transport,
      tabs: [tabFromSnapshot(snap("/w/shop/drafts.wexl", "drafts"))],
    });
    await screen.findByRole("option", { name: "shop" });
    fill(name);
    expect(screen.getByTestId("save-query-error").textContent).toBe(message);
    expect(transport.callsOf("wexl_save")).toBe(0);
  });

  it("saves the document and opens it with the query's profile", async () => {
    const transport = shell();
    let closed = false;
    const { tabs } = renderWithShell(<SaveQueryToCollectionDialog query={query} onClose={() => (closed = true)} />, { transport });
    await screen.findByRole("option", { name: "shop" });
    fill(" by owner ");
    await waitFor(() => expect(closed).toBe(true));
    const [sent] = argsOf(transport, "wexl_save") as Array<{ request: { path: string; document: { operations: Array<{ fields: Record<string, unknown> }> } } }>;
    expect(sent!.request.path).toBe("/w/shop/by owner.wexl");
    expect(sent!.request.document.operations[0]!.fields.expressionAttributeValues).toEqual({
      type: "map",
      value: { ":wexl_pk": { type: "string", value: "cost$$5" } },
    });
    expect(tabs().tabs[0]).toMatchObject({ wexlPath: "/w/shop/by owner.wexl", profile: "dev", wexlRevision: "r9", wexlSnapshot: { revision: "r9" } });
  });

  it("creates a collection on the way and selects it", async () => {
    const transport = shell()
      .on("plugin:dialog|open", () => json("/w"))
      .on("wexl_create_collection", () => json({ path: "/w/fresh", requests: [] }));
    renderWithShell(<SaveQueryToCollectionDialog query={query} onClose={() => {}} />, { transport });
    await screen.findByRole("option", { name: "shop" });
    fireEvent.click(screen.getByRole("button", { name: "New collection" }));
    expect(screen.queryByText("Save to collection")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    expect(screen.getByRole("alert").textContent).toBe("Enter a collection name without reserved filename characters.");
    fireEvent.change(screen.getByLabelText("Collection name"), { target: { value: "fresh" } });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    expect(screen.getByRole("alert").textContent).toBe("Choose a directory for the collection.");
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await waitFor(() => expect((screen.getByPlaceholderText("Choose a directory") as HTMLInputElement).value).toBe("/w"));
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    expect(await screen.findByText("Save to collection")).toBeTruthy();
    expect((screen.getByRole("combobox") as HTMLSelectElement).value).toBe("/w/fresh");
    expect(argsOf(transport, "wexl_create_collection")).toEqual([{ request: { basePath: "/w", name: "fresh" } }]);
  });
});
