import { Dialog } from "radix-ui";
import { useCallback, useEffect, useReducer } from "react";

import type { IpcClient } from "../../lib/ipc/client";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { platformOperations } from "../../lib/ipc/platform";
import { dialogContent, initialUpdateState, updateReducer, type DownloadEvent, type UpdateMetadata } from "./updateState";

export const UPDATE_CHECK_INTERVAL_MS = 3_600_000;

// Checks for an update when the page starts and every hour; an update found
// opens the dialog, whatever state it was last left in.
export function UpdateDialog({ checkIntervalMs = UPDATE_CHECK_INTERVAL_MS }: { checkIntervalMs?: number }) {
  const ipc = useIpc();
  const [state, dispatch] = useReducer(updateReducer, initialUpdateState);

  useEffect(() => {
    let gone = false;
    const check = () => {
      console.info("checking for updates");
      ipc.invoke("fetch_update").then(
        (result) => {
          if (!gone && result !== null && result !== undefined) dispatch({ type: "found", update: result as UpdateMetadata });
        },
        (error: unknown) => console.error("Failed to check for updates:", error),
      );
    };
    check();
    const timer = window.setInterval(check, checkIntervalMs);
    return () => {
      gone = true;
      window.clearInterval(timer);
    };
  }, [ipc, checkIntervalMs]);

  const download = useCallback(() => void runDownload(ipc, dispatch), [ipc]);
  const restart = useCallback(() => {
    platformOperations(ipc)
      .relaunch()
      .catch((error: unknown) => {
        console.error("Failed to restart application:", error);
        dispatch({ type: "restartFailed" });
      });
  }, [ipc]);

  if (state.update === null) return null;
  const content = dialogContent(state);
  const act = { close: () => dispatch({ type: "close" }), retry: () => dispatch({ type: "retry" }), restart, download, none: () => {} };
  const showBar = state.downloading && state.error === null && !state.finished && (state.progress !== null || state.indeterminate);

  return (
    <Dialog.Root open={state.open} onOpenChange={(open) => !open && dispatch({ type: "close" })}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 bg-black/30" />
        <Dialog.Content
          className="fixed left-1/2 top-1/2 w-[420px] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-6 shadow-xl"
          data-testid="update-dialog"
        >
          <Dialog.Title className="text-lg font-semibold">{content.title}</Dialog.Title>
          <Dialog.Description className="mt-2 text-sm text-slate-600">{content.description}</Dialog.Description>
          {showBar && (
            <div className="mt-4">
              <div
                role="progressbar"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={state.indeterminate ? undefined : Math.round(state.progress ?? 0)}
                className="h-2 overflow-hidden rounded bg-slate-200"
              >
                <div
                  className={`h-full bg-sky-600 ${state.indeterminate ? "w-1/3 animate-pulse" : ""}`}
                  style={state.indeterminate ? undefined : { width: `${Math.min(100, state.progress ?? 0)}%` }}
                />
              </div>
              <p className="mt-1 text-xs text-slate-500" data-testid="update-progress">
                {content.progressText}
              </p>
            </div>
          )}
          <div className="mt-6 flex justify-end gap-2">
            {content.buttons.map((button, index) => (
              <button
                key={button.label}
                type="button"
                disabled={button.disabled}
                onClick={act[button.action]}
                className={`rounded px-3 py-1.5 text-sm ${
                  index === content.buttons.length - 1 ? "bg-sky-600 text-white disabled:opacity-60" : "border border-slate-300"
                }`}
              >
                {button.label}
              </button>
            ))}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

async function runDownload(ipc: IpcClient, dispatch: (action: Parameters<typeof updateReducer>[1]) => void): Promise<void> {
  dispatch({ type: "downloadStarted" });
  try {
    const channel = ipc.createChannel<DownloadEvent>();
    channel.onmessage = (message) => dispatch({ type: "message", message });
    await ipc.invoke("install_update", { onEvent: channel });
  } catch (error) {
    console.error("Failed to download update:", error);
    dispatch({ type: "downloadFailed" });
  } finally {
    dispatch({ type: "downloadEnded" });
  }
}
