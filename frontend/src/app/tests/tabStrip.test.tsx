import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, expect, it } from "vitest";

import { App } from "../App";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { newDsqlTableTab } from "../../lib/tabs/ids";
import { stagedEditsStore } from "../../dsql/table/stagedStore";

beforeAll(() => {
  // jsdom has no layout: the editors measure text ranges.
  Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
});

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  window.history.replaceState(null, "", "/");
});

const cluster = (id: string, name: string) => ({
  arn: `arn:aws:dsql:us-east-1:123456789012:cluster/${id}`,
  profile: "prod",
  region: "us-east-1",
  identifier: id,
  tags: { Name: name },
  status: "ACTIVE",
  described: true,
});
const state = {
  dsqlClusters: [cluster("abc", "shop-eu"), cluster("def", "shop-us")],
  dsqlConnections: [
    { id: "c1", clusterArn: cluster("abc", "").arn, profileName: "prod", role: "admin", isAdmin: true },
    { id: "c2", clusterArn: cluster("def", "").arn, profileName: "prod", role: "admin", isAdmin: true },
  ],
};

it("tells two DSQL tables of one name apart by their clusters and marks a tab's transaction and staged edits", async () => {
  const eu = newDsqlTableTab({ id: "c1", profileName: "prod" }, "public", "customers");
  const us = newDsqlTableTab({ id: "c2", profileName: "prod" }, "public", "customers");
  window.localStorage.setItem("corvabel:tabs", JSON.stringify([eu, us]));
  window.localStorage.setItem("corvabel:activeTab", JSON.stringify(eu.id));
  window.localStorage.setItem("corvabel:onboarding", JSON.stringify({ autoOpen: false }));
  const transport = new FakeTransport()
    .on("get_app_state", () => ok(JSON.stringify(state)))
    .on("get_dsql_cluster_network", () => ok("null"))
    .on("get_dsql_session_status", (args) => {
      const tabId = (args as { request: { tabId: string } }).request.tabId;
      return ok(JSON.stringify({ tabId, connectionId: "c1", state: "inTransaction", transactionStartedAt: new Date().toISOString(), notices: [] }));
    });
  render(<App ipc={new IpcClient(transport)} />);

  const tabOf = (id: string) => screen.getAllByRole("tab").find((tab) => tab.getAttribute("data-tab-id") === id);
  await waitFor(() => expect(tabOf(us.id)?.getAttribute("aria-label")).toBe("customers · shop-us"));
  expect(tabOf(us.id)!.title).toBe("customers · shop-us\nprod · us-east-1 · shop-us · admin");
  // The shown tab attached to its session, which is in a transaction.
  await waitFor(() => expect(tabOf(eu.id)?.getAttribute("aria-label")).toBe("customers · shop-eu, Open transaction"), { timeout: 15000 });

  act(() => stagedEditsStore.update(us.id, (edits) => ({ ...edits, deletes: { k: { rowKey: "k", key: [{ column: "id", value: "1" }], original: { id: "1" } } } })));
  expect(tabOf(us.id)!.getAttribute("aria-label")).toBe("customers · shop-us, 1 staged change");
  act(() => stagedEditsStore.clear(us.id));
  expect(tabOf(us.id)!.getAttribute("aria-label")).toBe("customers · shop-us");
}, 30000);
