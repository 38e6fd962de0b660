import { act, cleanup, configure, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, expect, it } from "vitest";

import { App } from "../../app/App";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";

beforeAll(() => {
  // The whole page mounts here: leave room for a loaded machine.
  configure({ asyncUtilTimeout: 10_000 });
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});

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
