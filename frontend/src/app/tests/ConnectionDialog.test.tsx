import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, expect, it } from "vitest";

import { App } from "../App";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, err, ok } from "../../lib/ipc/fakeTransport";

beforeAll(() => {
  // jsdom has no layout: the console's editor measures text ranges.
  Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
});

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  window.history.replaceState(null, "", "/");
});

const ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc123def";
const state = {
  dsqlClusters: [{ arn: ARN, profile: "prod", region: "us-east-1", identifier: "abc123def", tags: { Name: "orders" }, status: "ACTIVE", described: true }],
  dsqlConnections: [{ id: "c1", clusterArn: ARN, profileName: "prod", role: "admin", isAdmin: true, titleColour: "violet" }],
};
const catalog = {
  connectionId: "c1",
  loadedAt: "2999-01-01T00:00:00Z",
  isStale: false,
  schemas: [{ name: "public" }, { name: "audit" }],
  tables: [
    { schema: "public", name: "people", kind: "table", estimatedRows: 12500, comment: null },
    { schema: "public", name: "active_people", kind: "view", estimatedRows: null, comment: null },
  ],
};

function mount(extra: (t: FakeTransport) => void = () => undefined) {
  const transport = new FakeTransport()
    .on("get_app_state", () => ok(JSON.stringify(state)))
    .on("list_aws_profiles", () => ok(JSON.stringify([{ name: "prod" }, { name: "dev" }])))
    .on("get_aws_config_path", () => ok('"/home/u/.aws/config"'))
    .on("get_dsql_cluster_network", () => ok("null"))
    .on("load_dsql_catalog", () => ok(JSON.stringify(catalog)));
  extra(transport);
  render(<App ipc={new IpcClient(transport)} />);
  return transport;
}

async function openSection() {
  const rail = await screen.findByRole("navigation", { name: "Sidebar sections" });
  fireEvent.click(within(rail).getByRole("button", { name: "Aurora DSQL" }));
  const section = screen.getByTestId("dsql-section");
  fireEvent.click(within(section).getByText("prod", { exact: false }));
  fireEvent.click(within(section).getByText("us-east-1", { exact: false }));
  return section;
}

const requestOf = (t: FakeTransport, name: string, nth = 0) =>
  JSON.parse(t.calls.filter((c) => c.name === name)[nth]!.argsText) as { request: Record<string, unknown>; onStage?: string };

it("lists a connection's catalogue and opens a table tab with the connection's title", async () => {
  const transport = mount();
  const section = await openSection();
  fireEvent.click(within(section).getByRole("button", { name: "orders (Active)" }));
  fireEvent.click(within(section).getByText("admin"));
  await within(section).findByText("public", { exact: false });
  expect(requestOf(transport, "load_dsql_catalog").request).toEqual({ connectionId: "c1", refresh: false });
  fireEvent.click(within(section).getByText("public", { exact: false }));
  const relations = within(section).getAllByTestId("dsql-relation").map((r) => r.textContent);
  expect(relations).toEqual(["▦people≈13k", "◫active_peopleview"]);
  // The answer is newer than the load: no second, refreshing load.
  expect(transport.callsOf("load_dsql_catalog")).toBe(1);
  // A console first: opening the table from the sidebar must take the focus from it.
  act(() => void fireEvent.keyDown(within(section).getByRole("button", { name: "Connection actions for orders · admin" }), { key: "Enter" }));
  fireEvent.click(await screen.findByText("New console"));
  await waitFor(() => expect(screen.getByRole("tab", { selected: true }).textContent).toContain("orders · console"));
  fireEvent.click(within(section).getAllByTestId("dsql-relation")[0]!);
  await waitFor(() => expect(screen.getByRole("tab", { selected: true }).textContent).toContain("people"));
  await act(() => new Promise((r) => setTimeout(r, 50)));
  expect(screen.getByRole("tab", { selected: true }).textContent).toContain("people");
  await waitFor(() => expect(screen.getByTestId("dsql-title").textContent).toBe("prod : us-east-1 : DSQL : orders · admin"));
  expect(screen.getByTestId("dsql-title").dataset.colour).toBe("violet");
});

it("shows a failed catalogue load's guidance whole beside the server's message", async () => {
  const message = "remaining connection slots are reserved for roles with the SUPERUSER attribute";
  const guidance = "The cluster reached its connection limit (10,000 by default), which is shared with every client of the cluster. Close unused sessions or try again later.";
  mount((t) => t.on("load_dsql_catalog", () => err(JSON.stringify(`${message}\n${guidance}`))));
  const section = await openSection();
  fireEvent.click(within(section).getByRole("button", { name: "orders (Active)" }));
  fireEvent.click(within(section).getByText("admin"));
  const shown = await within(section).findByText(guidance);
  expect(shown.className).not.toContain("truncate");
  expect(within(section).getByText(message)).toBeTruthy();
  expect(within(section).getByRole("button", { name: "Retry loading the catalog" })).toBeTruthy();
});

it("fills the dialog from a cluster, resolves PrivateLink once, streams the test and stays open on an existing connection", async () => {
  let resolves = 0;
  const transport = mount((t) =>
    t
      .on("resolve_dsql_privatelink", () => {
        resolves += 1;
        return ok(JSON.stringify({ endpointServiceName: "com.amazonaws.us-east-1.dsql-fnh4", clusterVpcEndpoint: null, vpcEndpointHosts: ["vpce-1.example"], notes: [] }));
      })
      .on("test_dsql_connection", (args) => {
        const id = Number(String((args as { onStage: string }).onStage).split(":").pop());
        const stage = (kind: string, status: string) => JSON.stringify({ kind, status, summary: `${kind} ${status}`, detail: null, guidance: null, durationMs: 3 });
        t.sendChannel(id, 0, stage("credentials", "running"));
        t.sendChannel(id, 1, stage("credentials", "passed"));
        const stages = ["credentials", "cluster", "tcp", "tls", "authentication", "identity"].map((k) => JSON.parse(stage(k, "passed")));
        return ok(JSON.stringify({ passed: true, stages, currentUser: "reader", dsqlMajorVersion: "16" }), { [id]: 2 });
      })
      .on("save_dsql_connection", () =>
        ok(JSON.stringify({ outcome: "existing", connection: state.dsqlConnections[0], identityChanged: false })),
      ),
  );
  const section = await openSection();
  act(() => void fireEvent.keyDown(within(section).getByRole("button", { name: "Cluster actions for orders" }), { key: "Enter" }));
  fireEvent.click(await screen.findByText("New connection"));
  const dialog = await screen.findByTestId("dsql-connection-dialog");
  expect(within(dialog).getByText("New Aurora DSQL connection")).toBeTruthy();
  const role = within(dialog).getByPlaceholderText("admin or a role name") as HTMLInputElement;
  await waitFor(() => expect(document.activeElement).toBe(role));
  expect((within(dialog).getByPlaceholderText("Select or paste a cluster ARN") as HTMLInputElement).value).toBe(ARN);

  // Validation comes first: no role yet.
  fireEvent.click(within(dialog).getByRole("button", { name: "Run test" }));
  expect(within(dialog).getByTestId("dsql-test-status").textContent).toBe("Enter a database role.");
  expect(transport.callsOf("test_dsql_connection")).toBe(0);
  fireEvent.change(role, { target: { value: "reader" } });

  for (const route of ["PrivateLink · private DNS", "Public endpoint", "PrivateLink · VPC endpoint", "PrivateLink · private DNS"])
    fireEvent.click(within(dialog).getByLabelText(route));
  await waitFor(() => expect((within(dialog).getByPlaceholderText(/dsql-xxxx$/) as HTMLInputElement).value).toBe("com.amazonaws.us-east-1.dsql-fnh4"));
  expect(resolves).toBe(1);
  fireEvent.click(within(dialog).getByLabelText("Public endpoint"));
  expect(within(dialog).getByTestId("dsql-public-endpoint").textContent).toBe("abc123def.dsql.us-east-1.on.aws:5432");

  fireEvent.click(within(dialog).getByRole("button", { name: "Run test" }));
  await waitFor(() => expect(within(dialog).getByTestId("dsql-test-status").textContent).toMatch(/^Connection test passed6 of 6 checks · \d+\.\d s · connected as reader$/));
  const sent = requestOf(transport, "test_dsql_connection");
  expect(sent.onStage).toMatch(/^__CHANNEL__:\d+$/);
  expect(sent.request).toMatchObject({ profileName: "prod", clusterArn: ARN, role: "reader", tabId: expect.stringMatching(/^dsql-connection-dialog:/), flowId: expect.stringMatching(/^dsql-probe-/) });
  expect((sent.request.network as Record<string, unknown>).tlsLevel).toBe("verifyFull");
  expect(within(dialog).getByTestId("dsql-connection-log").textContent).toContain("Connection test passed");

  fireEvent.click(within(dialog).getByLabelText(/Encrypt only/));
  expect(within(dialog).getByRole("alert").textContent).toBe("Anyone on the network path can intercept this connection and use your IAM token to connect as you.");
  expect(within(dialog).getByTestId("dsql-test-status").textContent).toBe("Settings changed since the last test");
  fireEvent.click(within(dialog).getByLabelText(/Verify certificate/));

  fireEvent.click(within(dialog).getByText("More save options"));
  fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
  await waitFor(() => expect(within(dialog).getByTestId("dsql-test-status").textContent).toBe("This connection already exists"));
  expect(screen.getByTestId("dsql-connection-dialog")).toBeTruthy();
  // The cluster is known for this profile: no manual add.
  expect(transport.callsOf("add_dsql_cluster_manual")).toBe(0);
  expect(requestOf(transport, "save_dsql_connection").request).toMatchObject({ id: null, role: "reader", titleColour: "neutral" });
  await act(() => new Promise((r) => setTimeout(r, 0)));
});

it("adds an unknown cluster before saving, and shows a failed save in the form", async () => {
  const other = "arn:aws:dsql:eu-west-1:123456789012:cluster/zzz";
  const transport = mount((t) => t.on("add_dsql_cluster_manual", () => ok("null")).on("save_dsql_connection", () => `{"ok":false,"error":"disk full","channels":{}}`));
  const rail = await screen.findByRole("navigation", { name: "Sidebar sections" });
  fireEvent.click(within(rail).getByRole("button", { name: "Aurora DSQL" }));
  fireEvent.click(screen.getByRole("button", { name: "New DSQL connection" }));
  const dialog = await screen.findByTestId("dsql-connection-dialog");
  const arnField = within(dialog).getByPlaceholderText("Select or paste a cluster ARN");
  fireEvent.change(arnField, { target: { value: "arn:aws:dsql:US-EAST-1:123456789012:cluster/abc" } });
  expect(within(dialog).getByText("Enter a cluster ARN like arn:aws:dsql:<region>:<account>:cluster/<id>.")).toBeTruthy();
  fireEvent.change(within(dialog).getByRole("combobox", { name: "AWS profile" }), { target: { value: "dev" } });
  fireEvent.change(within(dialog).getByPlaceholderText("admin or a role name"), { target: { value: "admin" } });
  fireEvent.click(within(dialog).getByRole("button", { name: "Save and open console" }));
  expect(within(dialog).getByTestId("dsql-test-status").textContent).toBe("Enter a valid cluster ARN.");
  fireEvent.change(arnField, { target: { value: other } });
  fireEvent.click(within(dialog).getByRole("button", { name: "Save and open console" }));
  await waitFor(() => expect(within(dialog).getByTestId("dsql-test-status").textContent).toBe("Couldn't save: disk full"));
  expect(requestOf(transport, "add_dsql_cluster_manual").request).toMatchObject({ profileName: "dev", clusterArn: other });
});
