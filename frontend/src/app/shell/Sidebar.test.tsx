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

const athena = (id: string, name: string, databaseName: string) => ({ id, name, catalogName: "AwsDataCatalog", databaseName });
const state = {
  athenaTables: { dev: { "eu-west-1": [athena("t2", "zeta", "logs"), athena("t1", "<b>alpha</b>", "logs"), athena("t3", "beta", "web")] } },
};

function mount() {
  const transport = new FakeTransport().on("get_app_state", () => ok(JSON.stringify(state)));
  return render(<App ipc={new IpcClient(transport)} />);
}

it("opens Athena tables from the tree and expands the active table's path after a restart", async () => {
  mount();
  const rail = await screen.findByRole("navigation", { name: "Sidebar sections" });
  expect(within(rail).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
    "Tables",
    "Queries",
    "Athena",
    "Aurora DSQL",
    "Snapshots",
  ]);
  fireEvent.click(within(rail).getByRole("button", { name: "Athena" }));
  const section = screen.getByTestId("athena-section");
  for (const level of ["dev", "eu-west-1", "AwsDataCatalog", "logs"]) {
    fireEvent.click(within(section).getByText(level, { exact: false }));
  }
  // Tables of a database sorted by name; names are text, never markup.
  const names = within(section).getAllByRole("button").map((b) => b.textContent);
  expect(names.slice(names.indexOf("▾ logs") + 1)).toEqual(["<b>alpha</b>", "zeta", "▸ web"]);
  fireEvent.click(within(section).getByText("zeta"));
  expect(screen.getByTestId("title-bar").textContent).toContain("dev : eu-west-1 : Athena : AwsDataCatalog.logs.zeta");
  expect(within(section).getByText("zeta").getAttribute("aria-current")).toBe("true");

  // A new start: the rail follows the restored athena tab and its path is open.
  cleanup();
  mount();
  const restored = await screen.findByTestId("athena-section");
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  expect(within(restored).getByText("zeta").getAttribute("aria-current")).toBe("true");
  expect(within(restored).queryByText("beta")).toBeNull();
}, 60_000);

const dynamo = (profile: string, region: string, name: string, account = "000000000000") => {
  const arn = `arn:aws:dynamodb:${region}:${account}:table/${name}`;
  return [arn, { name, arn, region, profile }] as const;
};

it("lists DynamoDB tables by profile and region, opens them as tabs and follows the open tab", async () => {
  const databases = Object.fromEntries([
    dynamo("prod", "us-east-1", "orders"),
    dynamo("dev", "us-east-1", "zeta"),
    dynamo("dev", "us-east-1", "<i>alpha</i>"),
    dynamo("dev", "eu-west-1", "beta"),
  ]);
  const scrolled: string[] = [];
  const original = Element.prototype.scrollIntoView;
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolled.push(this.textContent ?? "");
  };
  try {
    const transport = new FakeTransport().on("get_app_state", () => ok(JSON.stringify({ databases })));
    render(<App ipc={new IpcClient(transport)} />);
    const section = await screen.findByTestId("tables-section");
    // Groups sorted and closed; the "+" opens discovery (tables are known:
    // the discovery settings tab).
    expect(within(section).getAllByRole("button").map((b) => b.textContent)).toEqual(["+Discover tables", "▸ dev", "▸ prod"]);
    fireEvent.click(within(section).getByText("dev", { exact: false }));
    expect(within(section).getAllByRole("button").map((b) => b.textContent)).toEqual(["+Discover tables", "▾ dev", "▸ eu-west-1", "▸ us-east-1", "▸ prod"]);
    fireEvent.click(within(section).getByText("us-east-1", { exact: false }));
    // Tables sorted by name, names as text; the other region stays shut.
    expect(within(section).getAllByTestId("sidebar-table").map((b) => b.textContent)).toEqual(["<i>alpha</i>", "zeta"]);
    fireEvent.click(within(section).getByText("zeta"));
    expect(screen.getByTestId("title-bar").textContent).toContain("zeta");
    expect(window.location.pathname).toBe(`/tabs/profiles/dev/tables/${encodeURIComponent("arn:aws:dynamodb:us-east-1:000000000000:table/zeta")}`);
    expect(within(section).getByText("zeta").getAttribute("aria-current")).toBe("true");
    expect(scrolled).toContain("zeta");
    // Choosing it again focuses the same tab instead of adding one.
    fireEvent.click(within(section).getByText("zeta"));
    expect(JSON.parse(window.localStorage.getItem("corvabel:tabs") ?? "[]").filter((t: { type: string }) => t.type === "table")).toHaveLength(1);

    fireEvent.click(within(section).getByRole("button", { name: "Discover tables" }));
    expect(window.location.pathname).toBe("/tabs/settings/table-discovery");

    // A new start with the prod table's tab active: its groups open by
    // themselves, dev's stay shut.
    cleanup();
    const orders = dynamo("prod", "us-east-1", "orders")[1];
    window.localStorage.setItem(
      "corvabel:tabs",
      JSON.stringify([{ id: orders.arn, type: "table", label: "orders", profile: "prod", tableArn: orders.arn, path: `/tabs/profiles/prod/tables/${encodeURIComponent(orders.arn)}` }]),
    );
    window.localStorage.setItem("corvabel:activeTab", JSON.stringify(orders.arn));
    render(<App ipc={new IpcClient(new FakeTransport().on("get_app_state", () => ok(JSON.stringify({ databases }))))} />);
    const restored = await screen.findByTestId("tables-section");
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(within(restored).getByText("orders").getAttribute("aria-current")).toBe("true");
    expect(within(restored).queryByText("zeta")).toBeNull();
  } finally {
    Element.prototype.scrollIntoView = original;
  }
}, 60_000);
