import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";

import { App } from "../App";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";


afterEach(() => {
  cleanup();
  window.localStorage.clear();
  window.history.replaceState(null, "", "/");
});

const ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";
const passed = { kind: "identity", status: "passed", summary: "ok", detail: null, guidance: null, durationMs: 3 };
const connection = { id: "c1", profileName: "dev", clusterArn: ARN, role: "admin", titleColour: "neutral" };

it("an active cluster's card tests once by itself, saves the passing connection and offers to open it", async () => {
  const transport = new FakeTransport()
    .on("get_app_state", () => ok(JSON.stringify({ profiles: [{ name: "dev", endpointUrl: null }] })))
    .on("list_aws_profiles", () => ok(JSON.stringify([{ name: "dev", auth_kind: "access", region: "us-east-1" }])))
    .on("check_auth_status", () => ok(JSON.stringify({ valid: true })))
    .on("cancel_discovery_run", () => ok("null"))
    .on("get_dsql_cluster_network", () => ok("null"))
    .on("add_dsql_cluster_manual", () => ok("null"))
    .on("test_dsql_connection", () => ok(JSON.stringify({ stages: [passed], passed: true, currentUser: "admin", dsqlMajorVersion: "16" })))
    .on("save_dsql_connection", () => ok(JSON.stringify({ outcome: "created", connection, identityChanged: false })))
    .on("run_discovery", async (args) => {
      const { onEvent } = args as { onEvent: string };
      const channel = Number(onEvent.split(":").pop());
      ["dynamodb", "dsql", "athena"].forEach((service, i) =>
        transport.sendChannel(channel, i, JSON.stringify({ region: "us-east-1", service, status: "done", count: service === "dsql" ? 1 : 0, pages: 1 })),
      );
      const cluster = { id: "abc", identifier: "abc", arn: ARN, profile: "dev", region: "us-east-1", status: "ACTIVE", tags: { Name: "orders" } };
      return ok(JSON.stringify({ cancelled: false, durationMs: 900, results: [{ region: "us-east-1", dsql: { clusters: [cluster], error: null } }] }), { [String(channel)]: 3 });
    });
  window.history.replaceState(null, "", "/onboarding/discovery?db=dsql&profile=dev&regions=us-east-1&tab=dsql");
  render(<App ipc={new IpcClient(transport)} />);
  const card = await screen.findByRole("article", { name: "orders in us-east-1" });
  await waitFor(() => expect(within(card).getByTestId("cluster-pill").textContent).toMatch(/^Connected/));
  expect(within(card).getByRole("button", { name: "Open orders in us-east-1" })).toBeTruthy();
  expect(transport.callsOf("test_dsql_connection")).toBe(1);
  const [test] = transport.calls.filter((c) => c.name === "test_dsql_connection");
  expect(JSON.parse(test!.argsText).request).toMatchObject({ profileName: "dev", clusterArn: ARN, role: "admin", flowId: "onboarding-dsql-test:abc", tabId: "onboarding" });
  const [save] = transport.calls.filter((c) => c.name === "save_dsql_connection");
  expect(JSON.parse(save!.argsText).request).toMatchObject({ id: null, profileName: "dev", clusterArn: ARN, role: "admin", titleColour: "neutral" });
  expect(await screen.findByText(/1 of 1 connected/)).toBeTruthy();
}, 60_000);
