import type { IpcClient } from "../lib/ipc/client";
import type { Request } from "../lib/ipc/contract";

// The discovery runs: `run` streams the run's progress to `onEvent` until the
// command settles.
export function discoveryCommands(ipc: IpcClient) {
  return {
    run: (request: Request, onEvent: (message: unknown) => void) => {
      const channel = ipc.createChannel();
      channel.onmessage = onEvent;
      return ipc.invoke("run_discovery", { request, onEvent: channel });
    },
    cancel: (runId: string) => ipc.invoke("cancel_discovery_run", { runId }),
  };
}
