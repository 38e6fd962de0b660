import { describe, expect, it } from "vitest";

import { wexlCommands } from "../../collections/commands";
import { discoveryCommands } from "../../discovery/commands";
import { dsqlCommands } from "../../dsql/commands";
import { IpcClient } from "../../lib/ipc/client";
import { dispatcherCommandNames } from "../../lib/ipc/contract";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";

// The areas' command groups against the contract: only the application sees
// every area.

function client() {
  const transport = new FakeTransport();
  for (const name of dispatcherCommandNames) transport.on(name, () => ok("null"));
  return { transport, ipc: new IpcClient(transport) };
}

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
