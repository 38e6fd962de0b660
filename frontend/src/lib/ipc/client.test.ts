import { describe, expect, it, vi } from "vitest";

import { FakeTransport, err, ok } from "./fakeTransport";
import { IpcClient } from "./client";
import { LosslessNumber } from "./json";

describe("IpcClient.invoke", () => {
  it("reads numbers beyond double precision exactly and sends them back unchanged", async () => {
    const transport = new FakeTransport().on("save_json_to_file", (_args, argsText) => ok(argsText));
    const ipc = new IpcClient(transport);
    const value = (await ipc.invoke("save_json_to_file", {
      big: new LosslessNumber("12345678901234567890"),
      small: 42,
      price: new LosslessNumber("0.10000000000000000001"),
    })) as { big: LosslessNumber; small: number; price: LosslessNumber };
    expect(value.big.toString()).toBe("12345678901234567890");
    expect(value.price.toString()).toBe("0.10000000000000000001");
    expect(value.small).toBe(42);
    expect(transport.calls[0]?.argsText).toBe('{"big":12345678901234567890,"small":42,"price":0.10000000000000000001}');
  });

  it("sends no arguments as an empty object and rejects with the error value as sent", async () => {
    const awsError = '{"message":"denied","awsErrorCode":"AccessDenied","httpStatus":403}';
    const transport = new FakeTransport()
      .on("wexl_save", () => err('"FILE_CONFLICT: changed on disk"'))
      .on("list_aws_profiles", () => err(awsError));
    const ipc = new IpcClient(transport);
    await expect(ipc.invoke("wexl_save")).rejects.toBe("FILE_CONFLICT: changed on disk");
    await expect(ipc.invoke("list_aws_profiles")).rejects.toEqual({
      message: "denied",
      awsErrorCode: "AccessDenied",
      httpStatus: 403,
    });
    // @ts-expect-error a name outside the contract does not compile
    await expect(ipc.invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
    expect(transport.calls[0]?.argsText).toBe("{}");
  });

  it("passes on the shell's refusal of a call as a string", async () => {
    const transport = new FakeTransport();
    transport.invoke = () => Promise.reject(new Error("invocation refused: not the application's page"));
    await expect(new IpcClient(transport).invoke("get_app_state")).rejects.toBe(
      "invocation refused: not the application's page",
    );
  });
});

describe("channels", () => {
  it("delivers every message in order before the command settles, even when they arrive late or shuffled", async () => {
    let finish: (text: string) => void = () => {};
    const transport = new FakeTransport().on(
      "run_discovery",
      () => new Promise<string>((resolve) => (finish = resolve)),
    );
    const ipc = new IpcClient(transport);
    const channel = ipc.createChannel<{ n: number }>();
    const seen: number[] = [];
    channel.onmessage = (message) => seen.push(message.n);

    let settled = false;
    const call = ipc.invoke("run_discovery", { request: {}, onEvent: channel }).then((value) => {
      settled = true;
      return value;
    });
    expect(JSON.parse(transport.calls[0]!.argsText).onEvent).toBe(`__CHANNEL__:${channel.id}`);

    transport.sendChannel(channel.id, 1, '{"n":1}');
    finish(ok('"done"', { [channel.id]: 3 }));
    await Promise.resolve();
    await Promise.resolve();
    expect(settled).toBe(false);
    expect(seen).toEqual([]);

    transport.sendChannel(channel.id, 0, '{"n":0}');
    transport.sendChannel(channel.id, 2, '{"n":2}');
    await expect(call).resolves.toBe("done");
    expect(seen).toEqual([0, 1, 2]);

    // The channel ended with its command: later messages go nowhere.
    transport.sendChannel(channel.id, 3, '{"n":3}');
    expect(seen).toEqual([0, 1, 2]);
  });
});

describe("IpcClient.listen", () => {
  it("subscribes through the shell, hands payloads to the handler and unsubscribes once", async () => {
    const transport = new FakeTransport();
    const ipc = new IpcClient(transport);
    const handler = vi.fn();
    const unlisten = await ipc.listen("aws-call-started", handler);
    expect(JSON.parse(transport.calls[0]!.argsText)).toEqual({ event: "aws-call-started" });

    transport.emit("aws-call-started", '{"record":{"callId":"aws-call-1","bytes":900719925474099267}}');
    transport.emit("aws-call-finished", '{"record":{}}');
    expect(handler).toHaveBeenCalledTimes(1);
    const payload = handler.mock.calls[0]![0].payload as { record: { bytes: LosslessNumber } };
    expect(payload.record.bytes.toString()).toBe("900719925474099267");

    unlisten();
    unlisten();
    transport.emit("aws-call-started", "null");
    expect(handler).toHaveBeenCalledTimes(1);
    expect(transport.callsOf("plugin:event|unlisten")).toBe(1);
    expect(JSON.parse(transport.calls.at(-1)!.argsText)).toEqual({ event: "aws-call-started", eventId: 1 });
  });

  it("does not miss an event the shell sends before the subscription's answer", async () => {
    const transport = new FakeTransport();
    transport.on("plugin:event|listen", () => {
      transport.emit("menu_select_all");
      return ok("7");
    });
    const handler = vi.fn();
    await new IpcClient(transport).listen("menu_select_all", handler);
    expect(handler).toHaveBeenCalledWith({ event: "menu_select_all", id: expect.any(Number), payload: null });
  });
});
