import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { renderWithShell } from "./testSupport";
import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { useEnvironmentContext, type EnvironmentContextValue } from "./EnvironmentProvider";

const documentTab = {
  id: "request-wexl-doc",
  label: "orders",
  path: "/requests/c/orders",
  profile: "default",
  type: "request",
  folderPath: "/w/c",
  wexlSourceDirectory: "/w/c",
  wexlPath: "/w/c/orders.wexl",
  requestName: "orders",
  operations: [],
};
const tableTab = { id: "table-p-arn", label: "T", path: "/profiles/p/tables/arn", profile: "p", type: "table", tableArn: "arn" };

const globalEnvs = { dev: { name: "dev", variables: [{ name: "A", value: "1", enabled: true, isSecret: false }, { name: "B", value: "2", enabled: true, isSecret: false }] } };
const collectionEnvs = { dev: { name: "dev", variables: [{ name: "B", value: "3", enabled: true, isSecret: true }] } };

function setup(transport: FakeTransport, tabs: unknown[] = [documentTab, tableTab]) {
  const view: { env: EnvironmentContextValue | null } = { env: null };
  function Probe() {
    view.env = useEnvironmentContext();
    return null;
  }
  const shell = renderWithShell(<Probe />, { transport, tabs, active: documentTab.id, appState: { environments: globalEnvs } });
  return {
    get env() {
      return view.env;
    },
    get tabs() {
      return shell.tabs();
    },
  };
}

afterEach(cleanup);

describe("EnvironmentProvider", () => {
  it("throws outside the provider", () => {
    function Bare() {
      useEnvironmentContext();
      return null;
    }
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Bare />)).toThrow("useEnvironmentContext must be used within an EnvironmentProvider");
    quiet.mockRestore();
  });

  it("merges the selected global and collection environments, and a table tab has no collection", async () => {
    const transport = new FakeTransport().on("wexl_environments", () => ok(JSON.stringify(collectionEnvs)));
    const view = setup(transport);
    await waitFor(() => expect(view.env?.collectionEnvironmentsLoading).toBe(false));
    expect(JSON.parse(transport.calls.find((c) => c.name === "wexl_environments")!.argsText)).toEqual({ request: { path: "/w/c" } });
    const before = view.env!.contextRevision;
    act(() => {
      view.env!.selectGlobalEnvironment("dev");
      view.env!.selectCollectionEnvironment("dev");
    });
    expect(view.env!.effectiveEnvironmentVariables).toEqual({ A: "1", B: "3" });
    expect(view.env!.contextRevision).not.toBe(before);
    act(() => view.tabs!.setActiveTab(tableTab.id));
    expect(view.env!.activeCollectionPath).toBeNull();
    expect(view.env!.effectiveEnvironmentVariables).toEqual({ A: "1", B: "2" });
  });

  it("drops a load answer older than the newest one", async () => {
    const answers: Array<(text: string) => void> = [];
    const transport = new FakeTransport().on("wexl_environments", () => new Promise<string>((resolve) => answers.push(resolve)));
    const view = setup(transport);
    await waitFor(() => expect(answers.length).toBe(1));
    act(() => view.env!.refreshCollectionEnvironments());
    await waitFor(() => expect(answers.length).toBe(2));
    await act(async () => answers[1]!(ok(JSON.stringify({ newer: { name: "newer", variables: [] } }))));
    await act(async () => answers[0]!(ok(JSON.stringify({ older: { name: "older", variables: [] } }))));
    expect(Object.keys(view.env!.collectionEnvironments)).toEqual(["newer"]);
  });

  it("keeps the old map on a failed load and refuses edits until loaded", async () => {
    let fail = false;
    const transport = new FakeTransport()
      .on("wexl_environments", () => (fail ? err(JSON.stringify("FILE_ERROR: gone")) : ok(JSON.stringify(collectionEnvs))))
      .on("wexl_save_environment", () => ok("{}"));
    const view = setup(transport);
    await waitFor(() => expect(view.env?.collectionEnvironmentsLoading).toBe(false));
    fail = true;
    act(() => view.env!.refreshCollectionEnvironments());
    await waitFor(() => expect(view.env!.collectionEnvironmentsError).toBe("FILE_ERROR: gone"));
    expect(view.env!.collectionEnvironments).toEqual(collectionEnvs);
    await expect(view.env!.updateCollectionEnvironment("dev", [])).rejects.toThrow("FILE_ERROR: gone");
    expect(transport.callsOf("wexl_save_environment")).toBe(0);
  });

  it("saves and deletes collection environments through the document commands", async () => {
    const transport = new FakeTransport()
      .on("wexl_environments", () => ok(JSON.stringify(collectionEnvs)))
      .on("wexl_save_environment", (args) => ok(JSON.stringify({ name: "qa", variables: (args as { request: { variables: unknown } }).request.variables })))
      .on("wexl_delete_environment", () => ok("null"));
    const view = setup(transport);
    await waitFor(() => expect(view.env?.collectionEnvironmentsLoading).toBe(false));
    const variables = [{ name: "X", value: "9", enabled: true, isSecret: false }];
    await act(() => view.env!.updateCollectionEnvironment("qa", variables));
    expect(JSON.parse(transport.calls.at(-1)!.argsText)).toEqual({ request: { path: "/w/c", name: "qa", variables } });
    expect(view.env!.collectionEnvironments.qa).toEqual({ name: "qa", variables });
    act(() => view.env!.selectCollectionEnvironment("dev"));
    await act(() => view.env!.deleteCollectionEnvironment("dev"));
    expect(view.env!.collectionEnvironments.dev).toBeUndefined();
    expect(view.env!.currentSelectedCollectionKey).toBeNull();
  });

  it("clears the global selection when the selected environment is deleted", async () => {
    const transport = new FakeTransport()
      .on("wexl_environments", () => ok("{}"))
      .on("delete_global_environment_command", () => ok("null"));
    const view = setup(transport);
    await waitFor(() => expect(view.env).not.toBeNull());
    act(() => view.env!.selectGlobalEnvironment("dev"));
    await act(() => view.env!.deleteGlobalEnvironment("dev"));
    expect(JSON.parse(transport.calls.at(-1)!.argsText)).toEqual({ envName: "dev" });
    expect(view.env!.selectedGlobalEnvironmentKey).toBeNull();
  });
});
