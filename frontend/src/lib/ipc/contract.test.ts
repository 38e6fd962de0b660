import { describe, expect, it } from "vitest";

import { dsqlCommands } from "../../dsql/commands";
import { wexlCommands } from "../../collections/commands";
import { discoveryCommands } from "../../discovery/commands";
import { IpcClient } from "./client";
import { dispatcherCommandNames } from "./contract";
import { FakeTransport, ok } from "./fakeTransport";

function client() {
  const transport = new FakeTransport();
  for (const name of dispatcherCommandNames) transport.on(name, () => ok("null"));
  return { transport, ipc: new IpcClient(transport) };
}

describe("the IPC contract", () => {
  it("accepts only the contract's names and the arguments it gives them", async () => {
    const { ipc } = client();
    const subscription: number = await ipc.invoke("plugin:event|listen", { event: "menu_select_all" });
    expect(subscription).toBe(1);
    // @ts-expect-error a command without arguments takes no argument object
    await ipc.invoke("get_aws_config_path", {});
    // @ts-expect-error a typed request must be complete
    await ipc.invoke("wexl_execute", { request: { preparationId: "p" } });
    // @ts-expect-error the channel goes under its own key
    await ipc.invoke("run_discovery", { request: {} });
    // @ts-expect-error an event outside the contract cannot be listened to
    await ipc.listen("no_such_event", () => {});
  });
});

describe("the feature command groups", () => {
  it("send their arguments under the keys each command takes", async () => {
    const { transport, ipc } = client();
    const wexl = wexlCommands(ipc);
    const dsql = dsqlCommands(ipc);
    const discovery = discoveryCommands(ipc);
    const cases: Array<[() => Promise<unknown>, string, unknown]> = [
      [() => wexl.parse({ text: "x" }), "wexl_parse", { request: { text: "x" } }],
      [() => wexl.legacyRequests(), "wexl_legacy_requests", {}],
      [() => wexl.discover(), "wexl_discover", {}],
      [() => wexl.execute("p1", true), "wexl_execute", { request: { preparationId: "p1", acknowledged: true } }],
      [() => wexl.cancel("run-1"), "wexl_cancel", { request: { runId: "run-1", operationOnly: false } }],
      [() => dsql.runScript({ sql: "select 1" }), "run_dsql_script", { request: { sql: "select 1" } }],
      [() => dsql.loadCatalog("c1"), "load_dsql_catalog", { request: { connectionId: "c1", refresh: false } }],
      [
        () => dsql.testConnection({ id: "c1" }, () => {}),
        "test_dsql_connection",
        { request: { id: "c1" }, onStage: "__CHANNEL__:1" },
      ],
      [
        () => discovery.run({ all: true }, () => {}),
        "run_discovery",
        { request: { all: true }, onEvent: "__CHANNEL__:2" },
      ],
      [() => discovery.cancel("run-2"), "cancel_discovery_run", { runId: "run-2" }],
    ];
    for (const [call, name, args] of cases) {
      await call();
      const sent = transport.calls.at(-1)!;
      expect([sent.name, JSON.parse(sent.argsText)]).toEqual([name, args]);
    }
  });
});
