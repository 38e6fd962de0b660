import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { AppStateProvider } from "../../lib/state/AppStateProvider";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { OperationForm } from "../forms/OperationForm";
import {
  clusterSuggestions,
  DatabaseRoleInput,
  effectiveRole,
  ProfileInput,
  profileSuggestions,
  roleSuggestions,
  tableSuggestions,
} from "./TargetInputs";
import type { ValueMap } from "./types";

afterEach(cleanup);

const ARN_A = "arn:aws:dsql:eu-west-1:111122223333:cluster/abc";
const ARN_B = "arn:aws:dsql:eu-west-1:111122223333:cluster/def";
const clusters = [
  { arn: ARN_A, identifier: "abc", profile: "dev", tags: { Name: "  orders  " } },
  { arn: ARN_A, identifier: "abc", profile: "prod", tags: { Name: "orders" } },
  { arn: ARN_B, identifier: "def", profile: "dev", tags: {} },
];
const connections = [
  { id: "1", profileName: "dev", clusterArn: ARN_A, role: "reader" },
  { id: "2", profileName: "dev", clusterArn: ARN_A, role: "admin" },
  { id: "3", profileName: "dev", clusterArn: ARN_B, role: "app" },
  { id: "4", profileName: "dev", clusterArn: ARN_A, role: "reader" },
];
const databases = {
  dev: { "eu-west-1": [{ name: "orders", arn: "arn:aws:dynamodb:eu-west-1:111122223333:table/orders" }] },
};

describe("target suggestions", () => {
  it("lists profile names once", () => {
    expect(profileSuggestions([{ name: "dev" }, { name: "dev" }, { name: 3 }, { name: "prod" }]).map((s) => s.value)).toEqual(["dev", "prod"]);
  });

  it("labels tables by name and profile, described by the ARN", () => {
    expect(tableSuggestions(databases)).toEqual([
      { value: databases.dev["eu-west-1"][0]!.arn, label: "orders (dev)", description: databases.dev["eu-west-1"][0]!.arn },
    ]);
  });

  it.each([
    [undefined, ["orders (dev)", "def (dev)"]],
    ["prod", ["orders (prod)", "def (dev)"]],
  ])("keeps one cluster per ARN, the resolved profile %s winning", (profile, labels) => {
    const out = clusterSuggestions(clusters, profile);
    expect(out.map((s) => s.label)).toEqual(labels);
    expect(out.map((s) => s.description)).toEqual([ARN_A, ARN_B]);
  });

  it.each([
    [ARN_A, ["admin:DbConnectAdmin", "reader:Used before"]],
    [undefined, ["admin:DbConnectAdmin", "app:Used before", "reader:Used before"]],
  ])("suggests admin, then the roles used before on %s", (cluster, roles) => {
    expect(roleSuggestions(connections, cluster).map((s) => `${s.value}:${s.description}`)).toEqual(roles);
  });

  it.each<[string, string | undefined, string | undefined, string | undefined]>([
    ["reader", "admin", undefined, "admin"],
    ["reader", undefined, "admin", "reader"],
    ["", undefined, "admin", "admin"],
    ["", undefined, undefined, undefined],
  ])("typed %j, resolved %j, inherited %j connects as %j", (text, resolved, inherited, role) => {
    expect(effectiveRole(text, resolved, inherited)).toBe(role);
  });
});

function WithState({ children }: { children: ReactNode }) {
  const transport = new FakeTransport().on("get_app_state", () =>
    ok(JSON.stringify({ profiles: [{ name: "dev" }, { name: "prod" }], databases, dsqlClusters: clusters, dsqlConnections: connections })),
  );
  return (
    <IpcProvider client={new IpcClient(transport)}>
      <QueryClientProvider client={new QueryClient()}>
        <AppStateProvider>{children}</AppStateProvider>
      </QueryClientProvider>
    </IpcProvider>
  );
}

describe("target inputs", () => {
  it("suggests profiles and removes the field on empty text", async () => {
    const seen: (string | undefined)[] = [];
    function Harness() {
      const [value, setValue] = useState<string | undefined>("dev");
      return <ProfileInput value={value} onChange={(v) => { seen.push(v); setValue(v); }} />;
    }
    render(<WithState><Harness /></WithState>);
    const input = (await screen.findByLabelText("AWS profile")) as HTMLInputElement;
    expect(input.placeholder).toBe("Select or enter profile");
    fireEvent.change(input, { target: { value: "pr", selectionStart: 2 } });
    expect((await screen.findAllByRole("option")).map((o) => o.textContent)).toEqual(["prod "]);
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.change(input, { target: { value: "" } });
    expect(seen).toEqual(["pr", "prod", undefined]);
  });

  it("warns when the role in effect is admin and titles the resolved role", async () => {
    render(
      <WithState>
        <DatabaseRoleInput value="reader" onChange={() => {}} clusterArn={ARN_A} resolvedRole="admin" />
        <DatabaseRoleInput label="Inherited role" value={undefined} onChange={() => {}} inheritedRole="app" />
      </WithState>,
    );
    const role = (await screen.findByLabelText("Database role")) as HTMLInputElement;
    expect(role.title).toBe("admin");
    expect(role.parentElement!.className).toContain("wexl-role-admin");
    const inherited = screen.getByLabelText("Inherited role") as HTMLInputElement;
    expect(inherited.placeholder).toBe("app");
    expect(inherited.parentElement!.className).not.toContain("wexl-role-admin");
  });

  it("edits a transaction's table override with table suggestions", async () => {
    const seen: ValueMap[] = [];
    function Harness() {
      const [fields, setFields] = useState<ValueMap>({ gets: { type: "list", value: [{ type: "map", value: {} }] } });
      return <OperationForm kind="dynamodb.transactGet" fields={fields} path="operations[0].fields" concern="action" onFields={(f) => { seen.push(f); setFields(f); }} />;
    }
    render(<WithState><Harness /></WithState>);
    const input = (await screen.findByLabelText("Table ARN")) as HTMLInputElement;
    fireEvent.change(input, { target: { value: "ord", selectionStart: 3 } });
    fireEvent.mouseDown(await screen.findByText("orders (dev)"));
    const gets = seen.at(-1)!.gets;
    expect(gets?.type === "list" && gets.value[0]).toEqual({ type: "map", value: { tableArn: { type: "string", value: databases.dev["eu-west-1"][0]!.arn } } });
  });
});
