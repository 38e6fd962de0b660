import { describe, expect, it } from "vitest";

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
