import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it } from "vitest";

import { AppStateProvider } from "../../app/state/AppStateProvider";
import { EnvironmentProvider, useEnvironmentContext, type EnvironmentContextValue } from "../../environments/EnvironmentProvider";
import { TabProvider } from "../../frame/tabs/TabProvider";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { useVariableCatalog } from "./ExpressionInput";
import { RequestVariableCatalogProvider, requestCatalogInput, requestVariableNames } from "./requestCatalog";
import { buildVariableCatalog, completionsFor, SECRET_DISPLAY, type VariableCatalog } from "./variableCatalog";

afterEach(cleanup);

class MemoryStore {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

const tab = {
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
const variable = (name: string, value: string, more: { enabled?: boolean; isSecret?: boolean } = {}) => ({
  name,
  value,
  enabled: more.enabled ?? true,
  isSecret: more.isSecret ?? false,
});
const globalEnvs = { dev: { name: "dev", variables: [variable("region", "eu-west-1"), variable("customerId", "c-1"), variable("off", "x", { enabled: false })] } };
const collectionEnvs = { qa: { name: "qa", variables: [variable("region", "us-east-1"), variable("token", "s3cret", { isSecret: true })] } };

function setup(collectionPath: string | null) {
  const store = new MemoryStore();
  store.setItem("corvabel:tabs", JSON.stringify([tab]));
  store.setItem("corvabel:activeTab", JSON.stringify(tab.id));
  const transport = new FakeTransport()
    .on("get_app_state", () => ok(JSON.stringify({ environments: globalEnvs })))
    .on("wexl_environments", () => ok(JSON.stringify(collectionEnvs)));
  const view: { env: EnvironmentContextValue | null; catalog: VariableCatalog | null } = { env: null, catalog: null };
  function Probe() {
    view.env = useEnvironmentContext();
    view.catalog = useVariableCatalog();
    return null;
  }
  render(
    <IpcProvider client={new IpcClient(transport)}>
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter>
          <AppStateProvider>
            <TabProvider storage={store}>
              <EnvironmentProvider>
                <RequestVariableCatalogProvider variables={{ customerId: { type: "string", value: "kept out" }, " ": { type: "string", value: "" } }} collectionPath={collectionPath}>
                  <Probe />
                </RequestVariableCatalogProvider>
              </EnvironmentProvider>
            </TabProvider>
          </AppStateProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>,
  );
  return view;
}

const states = (catalog: VariableCatalog) => catalog.entries.map((e) => `${e.name}:${e.sourceKind}:${e.state}:${e.displayValue}`);

describe("request editor variable catalogue", () => {
  it("holds the document's names and the chosen environments' enabled variables", async () => {
    const view = setup("/w/c/");
    await waitFor(() => expect(view.env?.collectionEnvironmentsLoading).toBe(false));
    expect(states(view.catalog!)).toEqual(["customerId:request:active:"]);
    act(() => {
      view.env!.selectGlobalEnvironment("dev");
      view.env!.selectCollectionEnvironment("qa");
    });
    expect(states(view.catalog!)).toEqual([
      "customerId:request:active:",
      "region:collectionEnvironment:active:us-east-1",
      `token:collectionEnvironment:active:${SECRET_DISPLAY}`,
      "region:globalEnvironment:shadowed:eu-west-1",
      "customerId:globalEnvironment:shadowed:c-1",
    ]);
    expect(completionsFor(view.catalog!, "cus").map((e) => e.sourceKind)).toEqual(["request"]);
  });

  it("leaves out a collection environment of another collection", async () => {
    const view = setup("/w/other");
    await waitFor(() => expect(view.env?.collectionEnvironmentsLoading).toBe(false));
    act(() => {
      view.env!.selectGlobalEnvironment("dev");
      view.env!.selectCollectionEnvironment("qa");
    });
    expect(view.catalog!.active.map((e) => `${e.name}:${e.sourceKind}`)).toEqual(["customerId:request", "region:globalEnvironment"]);
  });

  it.each<[unknown, string[]]>([
    [{ a: 1, b: 2 }, ["a", "b"]],
    [{ type: "map", value: { x: { type: "string", value: "" } } }, ["x"]],
    [["a", { name: "b" }, 3], ["a", "b"]],
    [undefined, []],
  ])("reads the names of %j", (variables, names) => expect(requestVariableNames(variables)).toEqual(names));

  it("works without environments", () => {
    expect(buildVariableCatalog(requestCatalogInput({ a: 1 }, null, null)).active.map((e) => e.name)).toEqual(["a"]);
  });
});
