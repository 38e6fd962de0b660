import { useCallback, useEffect, useRef, useState } from "react";

import { failureMessage } from "../../collections/model";
import type { IpcClient } from "../../lib/ipc/client";
import type { EditorDiagnostic } from "../editor/model";
import {
  mergeEndpoints,
  needsApproval,
  toPreparation,
  toProgress,
  toRunResult,
  type DsqlTarget,
  type EndpointUse,
  type Preparation,
  type RunProgress,
  type RunResult,
} from "./model";

export const INPUTS_CHANGED = "Request inputs changed. Run again to review the current request.";
export const CANCELLED_BEFORE = "Request cancelled before execution.";
const FALLBACK = "The request could not be completed.";

export interface RunPanelState {
  fingerprint: string;
  notice?: string;
  error?: string;
  diagnostics?: EditorDiagnostic[];
  warnings?: EditorDiagnostic[];
  endpoints?: EndpointUse[];
  dsqlTargets?: DsqlTarget[];
}

export interface RunCommands {
  prepare(request: Record<string, unknown>): Promise<unknown>;
  execute(preparationId: string, acknowledged: boolean): Promise<unknown>;
  cancel(runId: string): Promise<unknown>;
}

export interface RunHost {
  fingerprint(): string;
  prepareRequest(): Record<string, unknown>;
  // Checks before a run; false stops it (the host shows why).
  beforeRun(): Promise<boolean>;
  inputErrorNotice(): boolean;
  onPrepared(preparation: Preparation): void;
  onBusy(busy: "prepare" | "run" | null): void;
  openPanel(): void;
}

export interface RunView {
  panel: RunPanelState | null;
  awaiting: { preparation: Preparation; fingerprint: string } | null;
  runId: string | null;
  preparing: boolean;
  progress: RunProgress | null;
  elapsed: number;
  result: { result: RunResult; fingerprint: string } | null;
}

// The road of one run: prepare, ask when the run needs approval, execute,
// cancel, and follow the progress events of the active run only. Every
// preparation left behind (inputs changed, dialog dismissed) is cancelled on
// the back end, so nothing prepared is ever run by accident.
export function useRequestRun(ipc: IpcClient, commands: RunCommands, host: RunHost) {
  const [view, setView] = useState<RunView>({
    panel: null,
    awaiting: null,
    runId: null,
    preparing: false,
    progress: null,
    elapsed: 0,
    result: null,
  });
  const hostRef = useRef(host);
  hostRef.current = host;
  const runIdRef = useRef<string | null>(null);
  const awaitingRef = useRef<RunView["awaiting"]>(null);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const alive = useRef(true);
  const patch = useCallback((next: Partial<RunView> | ((view: RunView) => Partial<RunView>)) => {
    if (!alive.current) return;
    setView((current) => ({ ...current, ...(typeof next === "function" ? next(current) : next) }));
  }, []);
  const patchPanel = useCallback(
    (next: Partial<RunPanelState>) => patch((v) => ({ panel: { ...(v.panel ?? { fingerprint: hostRef.current.fingerprint() }), ...next } })),
    [patch],
  );

  useEffect(() => {
    alive.current = true;
    let unlisten: (() => void) | null = null;
    let stopped = false;
    ipc
      .listen("wexl_execution_progress", (event) => {
        const payload = event.payload as { runId?: unknown; progress?: unknown } | null;
        if (!payload || payload.runId !== runIdRef.current || runIdRef.current === null) return;
        const progress = toProgress(payload.progress);
        patch((v) => ({
          progress,
          ...(progress.currentEndpointUses && v.panel
            ? { panel: { ...v.panel, endpoints: mergeEndpoints(v.panel.endpoints ?? [], progress.currentEndpointUses) } }
            : {}),
        }));
      })
      .then((fn) => {
        if (stopped) fn();
        else unlisten = fn;
      })
      .catch(() => {
        // Without progress events the run still completes through its answer.
      });
    return () => {
      stopped = true;
      alive.current = false;
      unlisten?.();
      if (timer.current) clearInterval(timer.current);
    };
  }, [ipc, patch]);

  const cancelPrepared = useCallback(
    (id: string) => {
      commands.cancel(id).catch(() => {});
    },
    [commands],
  );

  const execute = useCallback(
    async (preparation: Preparation, madeFor: string, acknowledged: boolean) => {
      const h = hostRef.current;
      awaitingRef.current = null;
      if (madeFor !== h.fingerprint()) {
        cancelPrepared(preparation.preparationId);
        patch({ awaiting: null });
        patchPanel({ notice: INPUTS_CHANGED, fingerprint: hostRef.current.fingerprint() });
        return;
      }
      runIdRef.current = preparation.preparationId;
      h.onBusy("run");
      h.openPanel();
      const started = Date.now();
      patch({ awaiting: null, runId: preparation.preparationId, progress: null, elapsed: 0 });
      if (timer.current) clearInterval(timer.current);
      timer.current = setInterval(() => patch({ elapsed: Math.floor((Date.now() - started) / 1000) }), 1000);
      try {
        const result = toRunResult(await commands.execute(preparation.preparationId, acknowledged));
        patch((v) => ({
          result: { result, fingerprint: madeFor },
          panel: {
            ...(v.panel ?? { fingerprint: madeFor }),
            endpoints: mergeEndpoints(v.panel?.endpoints ?? [], result.outcomes.flatMap((o) => o.endpointUses)),
          },
        }));
        hostRef.current.openPanel();
      } catch (failure) {
        patchPanel({ error: failureMessage(failure, FALLBACK) });
      } finally {
        if (timer.current) clearInterval(timer.current);
        timer.current = null;
        runIdRef.current = null;
        patch({ runId: null, progress: null });
        hostRef.current.onBusy(null);
      }
    },
    [commands, cancelPrepared, patch, patchPanel],
  );

  const run = useCallback(async () => {
    const h = hostRef.current;
    if (!(await h.beforeRun())) return;
    const madeFor = h.fingerprint();
    h.openPanel();
    patch({ result: null, progress: null, panel: { fingerprint: madeFor } });
    if (h.inputErrorNotice()) {
      patchPanel({ notice: "Resolve the input errors before running." });
      return;
    }
    h.onBusy("prepare");
    patch({ preparing: true });
    let preparation: Preparation;
    try {
      preparation = toPreparation(await commands.prepare(h.prepareRequest()));
    } catch (failure) {
      patch({ preparing: false });
      patchPanel({ error: failureMessage(failure, FALLBACK) });
      hostRef.current.onBusy(null);
      return;
    }
    patch({ preparing: false });
    hostRef.current.onBusy(null);
    if (hostRef.current.fingerprint() !== madeFor) {
      if (preparation.preparationId) cancelPrepared(preparation.preparationId);
      patchPanel({ notice: INPUTS_CHANGED, fingerprint: hostRef.current.fingerprint() });
      return;
    }
    hostRef.current.onPrepared(preparation);
    patchPanel({
      diagnostics: preparation.diagnostics,
      warnings: preparation.warnings,
      endpoints: preparation.endpointUses,
      dsqlTargets: preparation.dsqlTargets,
    });
    if (!preparation.preparationId || preparation.diagnostics.length > 0) {
      if (preparation.diagnostics.length === 0) patchPanel({ error: "The request could not be prepared. Run again to retry." });
      if (preparation.preparationId) cancelPrepared(preparation.preparationId);
      return;
    }
    if (needsApproval(preparation)) {
      const awaiting = { preparation, fingerprint: madeFor };
      awaitingRef.current = awaiting;
      patch({ awaiting });
      return;
    }
    await execute(preparation, madeFor, false);
  }, [commands, cancelPrepared, execute, patch, patchPanel]);

  // The approval dialog's answers.
  const confirm = useCallback(() => {
    const awaiting = awaitingRef.current;
    if (awaiting) void execute(awaiting.preparation, awaiting.fingerprint, true);
  }, [execute]);

  const dismiss = useCallback(
    (notice = CANCELLED_BEFORE) => {
      const awaiting = awaitingRef.current;
      if (!awaiting) return;
      awaitingRef.current = null;
      cancelPrepared(awaiting.preparation.preparationId);
      patch({ awaiting: null });
      // The notice is about the inputs as they are now.
      patchPanel(notice === INPUTS_CHANGED ? { notice, fingerprint: hostRef.current.fingerprint() } : { notice });
    },
    [cancelPrepared, patch, patchPanel],
  );

  // A change of the inputs while the dialog is open withdraws the question.
  const fingerprintNow = host.fingerprint();
  useEffect(() => {
    if (awaitingRef.current && awaitingRef.current.fingerprint !== fingerprintNow) dismiss(INPUTS_CHANGED);
  }, [fingerprintNow, dismiss]);

  const cancel = useCallback(async () => {
    const id = runIdRef.current;
    if (!id) return;
    try {
      await commands.cancel(id);
      if (runIdRef.current === id) patchPanel({ notice: "Cancellation requested. Waiting for the final outcome.", error: undefined });
    } catch (failure) {
      patchPanel({ error: failureMessage(failure, FALLBACK) });
    }
  }, [commands, patchPanel]);

  return { view, run, confirm, dismiss, cancel };
}
