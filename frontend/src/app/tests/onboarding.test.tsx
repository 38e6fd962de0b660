import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";

import { App } from "../App";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { resetFirstFrameForTests } from "../../lib/area/firstFrame";


afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  performance.clearMarks();
  resetFirstFrameForTests();
  window.localStorage.clear();
  window.history.replaceState(null, "", "/");
});

const localProfile = { name: "local", auth_kind: "local", endpoint_url: "http://localhost:8000", region: "us-east-1" };
const table = (n: number) => ({ name: `t${String(n).padStart(2, "0")}`, arn: `arn:aws:dynamodb:us-east-1:000000000000:table/t${n}`, region: "us-east-1", profile: "local" });

// A shell with one local profile whose search streams progress, then the
// tables; `hold` keeps the search running until released.
function shell({ hold = false } = {}) {
  let release: () => void = () => {};
  const transport = new FakeTransport()
    .on("get_app_state", () => ok(JSON.stringify({ profiles: [{ name: "local", endpointUrl: "http://localhost:8000" }] })))
    .on("get_aws_config_path", () => ok('"/home/u/.aws/config"'))
    .on("list_aws_profiles", () => ok(JSON.stringify([localProfile])))
    .on("cancel_discovery_run", () => ok("null"))
    .on("run_discovery", async (args) => {
      const { request, onEvent } = args as { request: Record<string, unknown>; onEvent: string };
      const channel = Number(onEvent.split(":").pop());
      transport.sendChannel(channel, 0, JSON.stringify({ region: "us-east-1", service: "dynamodb", status: "running", count: 10, pages: 1 }));
      if (hold) await new Promise<void>((resolve) => (release = resolve));
      transport.sendChannel(channel, 1, JSON.stringify({ region: "us-east-1", service: "dynamodb", status: "done", count: 30, pages: 1 }));
      const tables = Object.fromEntries(Array.from({ length: 30 }, (_, i) => [table(i).arn, table(i)]));
      expect(request).toMatchObject({ profileName: "local", regions: ["us-east-1"], tableTypes: ["dynamodb"], tabId: "onboarding" });
      return ok(JSON.stringify({ cancelled: false, durationMs: 1200, results: [{ region: "us-east-1", dynamodb: { tables, error: null } }] }), { [String(channel)]: 2 });
    });
  return { transport, release: () => release() };
}

it("a first start leads from the database to an opened table and does not open again", async () => {
  const { transport } = shell();
  render(<App ipc={new IpcClient(transport)} />);
  await screen.findByText("What do you want to open first?");
  expect(window.location.pathname).toBe("/onboarding");
  // Which file holds the profile is not known, so neither is named as its place.
  expect(screen.getByText(/On this computer:/).textContent).toBe("On this computer: 1 AWS profile in your AWS configuration");

  // The footer says what to do in plain words; nothing there reads as a link that does nothing.
  const footer = () => within(screen.getByRole("contentinfo"));
  expect(footer().getByRole("status").textContent).toBe("Pick a database to continue");
  expect(footer().getAllByRole("button").map((b) => b.textContent)).toEqual(["Skip for now", "Continue"]);

  fireEvent.click(screen.getByRole("button", { name: /Amazon DynamoDB/ }));
  expect(footer().getByRole("status").textContent).toBe("Next: an AWS profile, then the Regions to search");
  fireEvent.click(screen.getByRole("button", { name: "Set up DynamoDB" }));
  fireEvent.click(within(await screen.findByRole("radiogroup", { name: "AWS profile" })).getByRole("radio"));
  await screen.findByText("Local endpoint · no sign-in needed");
  // The local profile is labelled with what it reaches, its endpoint, where Athena is searched too.
  const reach = within(screen.getByRole("radiogroup", { name: "AWS profile" })).getByText("Local endpoint localhost:8000");
  expect(reach.getAttribute("title")).toContain("Athena");
  expect(screen.queryByText("DynamoDB only")).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "Select Regions" }));

  // The profile's own region is picked to start; a local endpoint searches one region.
  await screen.findByText("Which Regions should Corvabel search?");
  expect(window.location.search).toBe("?db=dynamodb&profile=local&regions=us-east-1");
  fireEvent.click(await screen.findByRole("button", { name: /Search 1 Region$/ }));

  const picker = await screen.findByRole("radiogroup", { name: "DynamoDB tables" });
  expect(within(picker).getAllByRole("radio")).toHaveLength(30);
  expect(screen.getByTestId("picker-count").textContent).toBe("30 tables, A to Z");
  expect(JSON.parse(window.localStorage.getItem("corvabel:profileRegions")!)).toEqual({ local: ["us-east-1"] });
  fireEvent.click(within(picker).getByText("t07"));
  fireEvent.click(screen.getByRole("button", { name: "Open t07" }));
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  expect(window.location.pathname).toBe(`/tabs/profiles/local/tables/${encodeURIComponent(table(7).arn)}`);
  expect(JSON.parse(window.localStorage.getItem("corvabel:onboarding")!)).toEqual({ autoOpen: false, lastDatabase: "dynamodb", noteDismissed: false });
  expect(transport.callsOf("cancel_discovery_run")).toBe(0);

  // A restart with no resources still shows the workspace.
  cleanup();
  window.localStorage.removeItem("corvabel:tabs");
  window.history.replaceState(null, "", "/");
  render(<App ipc={new IpcClient(shell().transport)} />);
  await screen.findByTestId("home");
  expect(window.location.pathname).toBe("/");
  expect(screen.getByText(/DynamoDB is set up/)).toBeTruthy();
}, 60_000);

it("leaving the discovery step during a search cancels it once", async () => {
  const { transport, release } = shell({ hold: true });
  window.history.replaceState(null, "", "/onboarding/discovery?db=dynamodb&profile=local&regions=us-east-1");
  render(<App ipc={new IpcClient(transport)} />);
  await screen.findByText("Finding your databases");
  expect(screen.getByTestId("discovery-line").textContent).toMatch(/^0 of 1 checks done · \d+ s$/);
  fireEvent.click(screen.getByRole("button", { name: "Back" }));
  await screen.findByText("Which Regions should Corvabel search?");
  release();
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  expect(transport.callsOf("cancel_discovery_run")).toBe(1);
  const [cancel] = transport.calls.filter((c) => c.name === "cancel_discovery_run");
  const [run] = transport.calls.filter((c) => c.name === "run_discovery");
  expect(JSON.parse(cancel!.argsText).runId).toBe(JSON.parse(run!.argsText).request.runId);
}, 60_000);

it("draws only the profile rows in view of a long list, and always the picked one", async () => {
  const names = Array.from({ length: 120 }, (_, i) => `p${String(i).padStart(3, "0")}`);
  const transport = new FakeTransport()
    .on("get_app_state", () => ok(JSON.stringify({ profiles: names.map((name) => ({ name })) })))
    .on("get_aws_config_path", () => ok('"/home/u/.aws/config"'))
    .on("list_aws_profiles", () => ok(JSON.stringify(names.map((name) => ({ name, auth_kind: "access", region: "us-east-1" })))))
    .on("check_auth_status", () => ok(JSON.stringify({ is_valid: true, identity: { arn: "arn:aws:iam::123456789012:user/me", account: "123456789012" } })));
  window.history.replaceState(null, "", "/onboarding/profile?db=dynamodb&profile=p110");
  render(<App ipc={new IpcClient(transport)} />);
  const list = await screen.findByRole("radiogroup", { name: "AWS profile" });
  fireEvent.click(screen.getByRole("button", { name: "Show all 120" }));
  await screen.findByText(/Signed in as/);
  const drawn = within(list).getAllByRole("radio").map((radio) => radio.closest("[data-profile-row]")!.getAttribute("data-profile-row"));
  expect(drawn.length).toBeLessThan(60);
  expect(drawn).toContain("p110");
  // The URL's profile was brought to the middle: the top of the list is not drawn.
  expect(drawn).not.toContain("p000");
}, 60_000);

it("says on screen why a local-endpoint profile cannot set up Athena", async () => {
  const { transport } = shell();
  window.history.replaceState(null, "", "/onboarding/profile?db=athena");
  render(<App ipc={new IpcClient(transport)} />);
  const list = await screen.findByRole("radiogroup", { name: "AWS profile" });
  expect(within(list).getByRole("radio")).toHaveProperty("disabled", true);
  expect(within(list).getByTestId("profile-unavailable").textContent).toBe("Not for Athena: set-up searches a local endpoint for DynamoDB tables only.");
});

it("lists the onboarding's AWS calls in Logs as the activity console reads them, opening to their details", async () => {
  const { transport } = shell();
  window.history.replaceState(null, "", "/onboarding/profile?db=dynamodb");
  render(<App ipc={new IpcClient(transport)} />);
  await screen.findByText("Which AWS profile should Corvabel use?");
  const call = (callId: string, tabId: string, service: string, code: string | null) => ({
    record: {
      callId,
      parentId: null,
      flowId: "onboarding-auth",
      tabId,
      service,
      operation: service === "sts" ? "GetCallerIdentity" : "CreateToken",
      profile: "dev",
      region: "eu-west-1",
      resource: null,
      phase: code ? "failed" : "succeeded",
      startedAt: "2026-12-16T10:00:00Z",
      durationMs: 40,
      error: code ? { message: code, userMessage: `AWS said ${code}`, awsErrorCode: code } : null,
    },
  });
  await waitFor(() => expect(transport.callsOf("plugin:event|listen")).toBeGreaterThanOrEqual(4));
  act(() => {
    transport.emit("aws-call-failed", JSON.stringify(call("c1", "onboarding", "sts", "ExpiredToken")));
    transport.emit("aws-call-failed", JSON.stringify(call("c2", "onboarding", "ssoOidc", "AuthorizationPendingException")));
    transport.emit("aws-call-finished", JSON.stringify(call("c3", "another-tab", "sts", null)));
  });
  fireEvent.click(screen.getByRole("tab", { name: /Logs/ }));
  const rows = await waitFor(() => {
    const found = screen.getAllByTestId("onboarding-log-row").filter((row) => row.textContent!.includes("STS"));
    expect(found).toHaveLength(1);
    return found;
  });
  const row = rows[0]!;
  expect(row.textContent).toContain("AWS STS.GetCallerIdentity");
  // Tag, headline, cause, then the metadata with the call's region second.
  expect(row.textContent).toMatch(/^✕ AWS STS\.GetCallerIdentityExpiredTokenfailed \| eu-west-1 \| time 40ms \| ExpiredToken \| at /);
  expect(screen.queryByText(/CreateToken/)).toBeNull();
  fireEvent.click(within(row).getByRole("button"));
  expect(row.textContent!.length).toBeGreaterThan(120);
  // The step's own notes and the calls show the time of day alike.
  const times = screen.getAllByTestId("onboarding-log-row").flatMap((r) => [...r.textContent!.matchAll(/at (\d{1,2}:\d\d:\d\d(?: ?[AP]M)?)/g)].map((m) => m[1]));
  expect(times.length).toBeGreaterThanOrEqual(2);
  expect(times.filter((t) => !/^\d\d:\d\d:\d\d$/.test(t!))).toEqual([]);
}, 60_000);

it("changes the Athena workgroup from the chooser's menu, best first", async () => {
  const keys = { name: "keys", auth_kind: "access", region: "us-east-1" };
  const workgroup = (name: string, ready: boolean) => ({
    id: `wg-${name}`,
    name,
    region: "us-east-1",
    state: "ENABLED",
    isSpark: false,
    isQueryReady: ready,
    hasOutputLocation: ready,
    managedQueryResultsEnabled: false,
    outputLocationRedacted: ready ? `s3://results/${name}/` : null,
  });
  const transport = new FakeTransport()
    .on("get_app_state", () => ok(JSON.stringify({ profiles: [{ name: "keys" }] })))
    .on("get_aws_config_path", () => ok('"/home/u/.aws/config"'))
    .on("list_aws_profiles", () => ok(JSON.stringify([keys])))
    .on("check_auth_status", () => ok(JSON.stringify({ is_valid: true })))
    .on("cancel_discovery_run", () => ok("null"))
    .on("run_discovery", async (args) => {
      const { onEvent } = args as { onEvent: string };
      const channel = Number(onEvent.split(":").pop());
      ["dynamodb", "dsql", "athena"].forEach((service, i) =>
        transport.sendChannel(channel, i, JSON.stringify({ region: "us-east-1", service, status: "done", count: service === "athena" ? 1 : 0, pages: 1 })),
      );
      const athena = {
        tables: { t1: { id: "t1", name: "orders", databaseName: "sales", catalogName: "AwsDataCatalog", region: "us-east-1", profile: "keys" } },
        databases: { d1: { id: "d1", name: "sales" } },
        workgroups: { a: workgroup("primary", false), b: workgroup("analytics", true), c: workgroup("zeta", true) },
      };
      return ok(JSON.stringify({ cancelled: false, durationMs: 5200, results: [{ region: "us-east-1", athena }] }), { [String(channel)]: 3 });
    });
  window.history.replaceState(null, "", "/onboarding/discovery?db=athena&profile=keys&regions=us-east-1&tab=athena");
  render(<App ipc={new IpcClient(transport)} />);
  const chooser = await screen.findByLabelText("Athena workgroup", { selector: "div:not([role])" });
  expect(chooser.textContent).toContain("Queries in us-east-1 run in the analytics workgroup");
  expect(screen.getByTestId("discovery-line").textContent).toMatch(/ · 5 s$/);
  fireEvent.click(within(chooser).getByRole("button", { name: "Change" }));
  const menu = screen.getByRole("menu", { name: "Athena workgroup" });
  const items = within(menu).getAllByRole("menuitemradio");
  expect(items.map((item) => [item.textContent!.replace("✓", ""), item.getAttribute("aria-checked")])).toEqual([
    ["analytics", "true"],
    ["zeta", "false"],
    ["primary", "false"],
  ]);
  fireEvent.click(items[1]!);
  expect(screen.queryByRole("menu")).toBeNull();
  expect(chooser.textContent).toContain("Queries in us-east-1 run in the zeta workgroup");
}, 60_000);

it("times a first start's first frame by the onboarding drawn, not the workspace it covers", async () => {
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => setTimeout(() => callback(performance.now()), 0));
  const shownAtMark: boolean[] = [];
  const mark = performance.mark.bind(performance);
  vi.spyOn(performance, "mark").mockImplementation((name, options) => {
    if (name === "corvabel:first-frame") shownAtMark.push(screen.queryByText("What do you want to open first?") !== null);
    return mark(name, options);
  });
  render(<App ipc={new IpcClient(shell().transport)} />);
  await screen.findByText("What do you want to open first?");
  await waitFor(() => expect(shownAtMark).toEqual([true]));
});
