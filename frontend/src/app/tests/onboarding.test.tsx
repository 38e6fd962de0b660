import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";

import { App } from "../App";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";


afterEach(() => {
  cleanup();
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
  expect(screen.getByText(/On this computer:/).textContent).toBe("On this computer: 1 AWS profile in ~/.aws/config and ~/.aws/credentials");

  fireEvent.click(screen.getByRole("button", { name: /Amazon DynamoDB/ }));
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
