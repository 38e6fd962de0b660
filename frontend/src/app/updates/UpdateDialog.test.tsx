import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { IpcClient } from "../../lib/ipc/client";
import { err, FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { UpdateDialog } from "./UpdateDialog";

afterEach(cleanup);

// The shell's side of install_update: streams `messages` on the channel the
// page passed, then answers.
function installer(transport: FakeTransport, messages: unknown[], fail = false) {
  return (args: unknown) => {
    const id = Number(String((args as { onEvent: string }).onEvent).split(":")[1]);
    queueMicrotask(() => messages.forEach((message, index) => transport.sendChannel(id, index, JSON.stringify(message))));
    return fail ? err(JSON.stringify("Download request failed with status: 500")) : ok("null", { [String(id)]: messages.length });
  };
}

async function renderDialog(transport: FakeTransport) {
  transport.on("fetch_update", () => ok('{"version":"2.3.0","currentVersion":"2.2.0"}'));
  await act(async () => {
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <UpdateDialog />
      </IpcProvider>,
    );
  });
}

describe("UpdateDialog", () => {
  it("offers the update, downloads it and ends ready to install", async () => {
    const transport = new FakeTransport();
    let release: () => void = () => {};
    transport.on("install_update", (args) => {
      const id = Number(String((args as { onEvent: string }).onEvent).split(":")[1]);
      transport.sendChannel(id, 0, '{"event":"started","data":{"contentLength":1024}}');
      transport.sendChannel(id, 1, '{"event":"progress","data":{"downloadedBytes":512,"totalBytes":1024}}');
      return new Promise<string>((resolve) => {
        release = () => {
          transport.sendChannel(id, 2, '{"event":"finished"}');
          resolve(ok("null", { [String(id)]: 3 }));
        };
      });
    });
    await renderDialog(transport);
    expect(screen.getByText("Update Available")).toBeTruthy();
    expect(screen.getByText("Version 2.3.0 is available. Would you like to download it now?")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Download Now")));
    expect(screen.getByText("Downloading Update")).toBeTruthy();
    expect(screen.getByText("Downloading... 50%")).toBeTruthy();
    await act(async () => release());
    expect(screen.getByText("Update Ready to Install")).toBeTruthy();
    expect(screen.getByText("Restart Now")).toBeTruthy();
  });

  it("shows a failed download and returns to the offer on Try Again", async () => {
    const transport = new FakeTransport();
    transport.on("install_update", installer(transport, [], true));
    await renderDialog(transport);
    await act(async () => fireEvent.click(screen.getByText("Download Now")));
    expect(screen.getByText("Update Error")).toBeTruthy();
    expect(screen.getByText("Failed to download the update. Please try again.")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Try Again")));
    expect(screen.getByText("Update Available")).toBeTruthy();
    expect(transport.callsOf("install_update")).toBe(1);
  });
});
