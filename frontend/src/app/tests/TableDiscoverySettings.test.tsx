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

const arn = "arn:aws:dynamodb:eu-west-1:000000000000:table/orders";

it("a local profile searches one region, expands what it found and opens a table", async () => {
  const transport = new FakeTransport()
    .on("get_app_state", () =>
      ok(JSON.stringify({ profiles: [{ name: "local", endpointUrl: "http://127.0.0.1:8000" }, { name: "b-prod", endpointUrl: null }], databases: { x: {} } })),
    )
    .on("discover_tables_multi_region", () =>
      ok(
        JSON.stringify([
          { region: "eu-west-1", dynamodb: { tables: { [arn]: { name: "orders", arn, region: "eu-west-1", profile: "local" } }, error: null } },
        ]),
      ),
    );
  window.history.replaceState(null, "", "/tabs/settings/table-discovery");
  render(<App ipc={new IpcClient(transport)} />);
  const page = await screen.findByTestId("table-discovery");
  fireEvent.change(within(page).getByRole("combobox", { name: "AWS profile" }), { target: { value: "local" } });
  expect(await within(page).findByText("Local Profile")).toBeTruthy();
  expect(within(page).getByText("Local mode - single region only")).toBeTruthy();
  fireEvent.click(within(page).getByLabelText("eu-west-1 - Europe (Ireland)"));
  expect((within(page).getByLabelText("us-east-1 - US East (N. Virginia)") as HTMLInputElement).disabled).toBe(true);
  fireEvent.click(within(page).getByRole("button", { name: "Load Tables" }));
  fireEvent.click(await within(page).findByRole("button", { name: "Open orders" }));
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  expect(window.location.pathname).toBe(`/tabs/profiles/local/tables/${encodeURIComponent(arn)}`);
  const [call] = transport.calls.filter((c) => c.name === "discover_tables_multi_region");
  expect(JSON.parse(call!.argsText)).toEqual({ request: { profileName: "local", regions: ["eu-west-1"], flowId: "table-discovery", tabId: "settings:table-discovery" } });
  expect(transport.callsOf("get_identity_for_profile")).toBe(0);
  const stored = JSON.parse(window.localStorage.getItem("corvabel:tabs")!).find((t: { id: string }) => t.id === "settings:table-discovery");
  expect(stored).toMatchObject({ selectedProfile: "local", selectedRegions: ["eu-west-1"] });
}, 60_000);
