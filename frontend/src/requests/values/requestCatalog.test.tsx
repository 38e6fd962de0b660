import { act, cleanup, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { renderWithShell } from "../../environments/testSupport";
import { useEnvironmentContext, type EnvironmentContextValue } from "../../environments/EnvironmentProvider";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { useVariableCatalog } from "./ExpressionInput";
import { RequestVariableCatalogProvider, requestCatalogInput, requestVariableNames } from "./requestCatalog";
import { buildVariableCatalog, completionsFor, SECRET_DISPLAY, type VariableCatalog } from "./variableCatalog";

afterEach(cleanup);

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
  const transport = new FakeTransport().on("wexl_environments", () => ok(JSON.stringify(collectionEnvs)));
  const view: { env: EnvironmentContextValue | null; catalog: VariableCatalog | null } = { env: null, catalog: null };
  function Probe() {
    view.env = useEnvironmentContext();
    view.catalog = useVariableCatalog();
    return null;
  }
  renderWithShell(
    <RequestVariableCatalogProvider variables={{ customerId: { type: "string", value: "kept out" }, " ": { type: "string", value: "" } }} collectionPath={collectionPath}>
      <Probe />
    </RequestVariableCatalogProvider>,
    { transport, tabs: [tab], appState: { environments: globalEnvs } },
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
