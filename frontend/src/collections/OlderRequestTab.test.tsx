import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { RequestTabHost } from "./RequestTabHost";
import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { argsOf, renderWithShell } from "../environments/testSupport";

afterEach(cleanup);

const json = (value: unknown) => ok(JSON.stringify(value));
const olderTab = {
  id: "request-%2Fw%2Fold-orders",
  label: "orders",
  path: "/requests/%2Fw%2Fold/orders",
  profile: "default",
  type: "request",
  folder: "old",
  folderPath: "/w/old/",
  requestName: "orders",
  operations: [{ type: "query", name: "Find" }],
  variables: [],
  results: [],
};
const loaded = { path: "/w/old/orders.wexl", sourceDirectory: "/w/old", revision: "r2", document: { version: "1.0", name: "orders" }, diagnostics: [] };

describe("a request tab of the older format", () => {
  it("offers the migration, then becomes a request-document tab", async () => {
    let legacy = ["/w/old/"];
    const transport = new FakeTransport()
      .on("wexl_environments", () => json({}))
      .on("wexl_discover", () => json({ collections: [], legacyPaths: legacy }))
      .on("wexl_migrate", () => {
        legacy = [];
        return json({ path: "/w/old" });
      })
      .on("wexl_load", () => json(loaded));
    const { tabs } = renderWithShell(<RequestTabHost />, { transport, tabs: [olderTab] });
    fireEvent.click(await screen.findByRole("button", { name: "Migrate" }));
    await waitFor(() => expect(tabs().tabs[0]!.wexlPath).toBe("/w/old/orders.wexl"));
    // The request-document tab's own editor may load the file again once it mounts; every load is of the migrated file.
    const loads = argsOf(transport, "wexl_load");
    expect(loads.length).toBeGreaterThanOrEqual(1);
    for (const load of loads) expect(load).toEqual({ request: { path: "/w/old/orders.wexl" } });
    expect(tabs().tabs[0]).toMatchObject({ wexlRevision: "r2", wexlSourceDirectory: "/w/old", operations: [], variables: {}, results: {} });
    expect(screen.queryByTestId("older-request-tab")).toBeNull();
  });

  it("becomes a request-document tab at once when already migrated", async () => {
    const transport = new FakeTransport()
      .on("wexl_environments", () => json({}))
      .on("wexl_discover", () => json({ collections: [], legacyPaths: [] }))
      .on("wexl_load", () => json(loaded));
    const { tabs } = renderWithShell(<RequestTabHost />, { transport, tabs: [olderTab] });
    await waitFor(() => expect(tabs().tabs[0]!.wexlPath).toBe("/w/old/orders.wexl"));
    expect(transport.callsOf("wexl_migrate")).toBe(0);
  });

  it.each([
    ["FILE_ERROR: /w/old/orders.wexl not found", 0],
    ["PARSE_ERROR: line 3", 1],
  ])("after a load failure %s, %i tab(s) remain", async (message, remaining) => {
    const transport = new FakeTransport()
      .on("wexl_environments", () => json({}))
      .on("wexl_discover", () => json({ collections: [], legacyPaths: [] }))
      .on("wexl_load", () => err(JSON.stringify(message)));
    const { tabs } = renderWithShell(<RequestTabHost />, { transport, tabs: [olderTab] });
    await waitFor(() => expect(transport.callsOf("wexl_load")).toBe(1));
    await waitFor(() => expect(tabs().tabs).toHaveLength(remaining));
    if (remaining) expect(await screen.findByRole("button", { name: "Reload request" })).toBeTruthy();
  });
});
