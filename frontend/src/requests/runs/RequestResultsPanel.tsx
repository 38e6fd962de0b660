import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";

import { useOptionalAppStateSelector } from "../../lib/state/AppStateProvider";
import { Modal, BUTTON, PRIMARY } from "../../lib/ui/forms";
import { diagnosticLine, type EditorDiagnostic } from "../editor/model";
import {
  clampResultsHeight,
  clusterNames,
  dsqlTargetParts,
  type ClusterName,
  endpointLines,
  guardLines,
  liveLine,
  maxResultsHeight,
  operationRunState,
  RESULTS_HEIGHT_KEY,
  RESULTS_MIN_HEIGHT,
  runDurationMs,
  runningLine,
  statusBadge,
  storedResultsHeight,
  type EndpointUse,
  type DsqlTarget,
  type Preparation,
  type RunProgress,
} from "./model";
import { OperationOutcomeView, ErrorGroup } from "./OperationOutcomeView";
import type { RunView } from "./useRequestRun";

export function EndpointList({ uses, progress, label }: { uses: readonly EndpointUse[]; progress: RunProgress | null; label: string }) {
  if (uses.length === 0) return null;
  return (
    <section aria-label={label} className="text-xs">
      <h4 className="font-medium">{label}</h4>
      <ul>
        {uses.map((use, i) => {
          const lines = endpointLines(use, progress);
          return (
            <li key={i}>
              <span className="font-medium">{use.operationName}</span> · <span>{lines.source}</span> · <span>{lines.what}</span> ·{" "}
              <span>{lines.endpoint}</span>
              {lines.where && <span> · {lines.where}</span>}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function DsqlTargetList({ targets }: { targets: readonly DsqlTarget[] }) {
  const clusters = useOptionalAppStateSelector((state) => state.dsqlClusters);
  const names = useMemo(() => clusterNames(clusters), [clusters]);
  if (targets.length === 0) return null;
  return (
    <section aria-label="DSQL connections" className="text-xs">
      <h4 className="font-medium">DSQL connections</h4>
      <ul>
        {targets.map((target, i) => (
          <DsqlTargetEntry key={i} target={target} clusters={names} />
        ))}
      </ul>
    </section>
  );
}

function DsqlTargetEntry({ target, clusters }: { target: DsqlTarget; clusters: readonly ClusterName[] }) {
  const parts = dsqlTargetParts(target, clusters);
  return (
    <li>
      {`${parts.operations}: ${parts.cluster} · `}
      <span className={target.isAdmin ? "font-medium text-amber-700" : undefined} data-admin={target.isAdmin || undefined}>
        {parts.role}
      </span>
      {parts.details.map((detail) => ` · ${detail}`).join("")}
    </li>
  );
}

export function DiagnosticsList({
  diagnostics,
  label,
  onReveal,
  environmentSelected,
}: {
  diagnostics: readonly EditorDiagnostic[];
  label: string;
  onReveal: (diagnostic: EditorDiagnostic) => void;
  environmentSelected?: boolean;
}) {
  if (diagnostics.length === 0) return null;
  return (
    <section aria-label={label} className="text-xs">
      <h4 className="font-medium">{label}</h4>
      <ul>
        {diagnostics.map((d, i) => (
          <li key={i}>
            <button type="button" className="text-left underline-offset-2 hover:underline" onClick={() => onReveal(d)}>
              {diagnosticLine(d, environmentSelected)} <code className="opacity-70">{d.code}</code>
              {d.line !== undefined ? ` · line ${d.line}` : ""}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// The dialog that asks before a run that changes tables or sends requests to
// endpoints written into the file. Any way of closing it other than
// "Confirm and run" cancels the prepared run.
export function ApprovalDialog({ preparation, onConfirm, onDismiss }: { preparation: Preparation | null; onConfirm: () => void; onDismiss: () => void }) {
  const overrides = preparation?.endpointUses.filter((use) => use.source === "documentOverride") ?? [];
  return (
    <Modal open={preparation !== null} title="Confirm request" description="Review the actions that require confirmation for this run." onClose={onDismiss} wide>
      {preparation && (
        <div className="space-y-3">
          {preparation.tableActions.length > 0 && (
            <section aria-label="Table changes">
              <h4 className="font-medium">Table changes</h4>
              <ul>
                {preparation.tableActions.map((action, i) => {
                  const guard = guardLines(action.guard);
                  return (
                    <li key={i} className="text-xs">
                      <span className="font-medium">{action.name}</span> · {action.kind} · {action.target}
                      {action.target.includes("${") && <span> · Resolved during run</span>}
                      {guard?.guardText !== undefined && (
                        <div>
                          Guard {guard.guardText} · Resolved during run
                        </div>
                      )}
                      {guard?.expectTableName !== undefined && <div>Expected table {guard.expectTableName}</div>}
                      {guard?.expectItemCountAtMost !== undefined && <div>Maximum items {guard.expectItemCountAtMost}</div>}
                      {guard?.other !== undefined && (
                        <div>
                          Other guard fields<pre>{guard.other}</pre>
                        </div>
                      )}
                    </li>
                  );
                })}
              </ul>
            </section>
          )}
          <EndpointList uses={overrides} progress={null} label="Request-defined endpoints" />
          <DsqlTargetList targets={preparation.dsqlTargets} />
          <div className="flex justify-end gap-2">
            <button type="button" className={BUTTON} onClick={onDismiss}>
              Cancel
            </button>
            <button type="button" className={PRIMARY} onClick={onConfirm}>
              Confirm and run
            </button>
          </div>
        </div>
      )}
    </Modal>
  );
}

function readStoredHeight(): number {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(RESULTS_HEIGHT_KEY);
  } catch {
    stored = null;
  }
  return storedResultsHeight(stored, window.innerHeight);
}

function writeStoredHeight(height: number) {
  try {
    window.localStorage.setItem(RESULTS_HEIGHT_KEY, String(height));
  } catch {
    // A full or refused storage only loses the remembered height.
  }
}

export interface ResultsPanelProps {
  requestName: string;
  view: RunView;
  currentFingerprint: string;
  executionOrder: readonly string[];
  focusedOperation: string | null;
  onClose: () => void;
  onReveal: (diagnostic: EditorDiagnostic) => void;
  // Whether a global or collection environment is chosen for the run.
  environmentSelected?: boolean;
  // By operation name: the table, cluster or workgroup it works on.
  resources?: ReadonlyMap<string, string>;
}

export function RequestResultsPanel({ requestName, view, currentFingerprint, executionOrder, focusedOperation, onClose, onReveal, environmentSelected, resources }: ResultsPanelProps) {
  const [height, setHeight] = useState(readStoredHeight);
  const [collapsed, setCollapsed] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const drag = useRef<{ y: number; height: number } | null>(null);
  const body = useRef<HTMLDivElement>(null);

  const apply = (next: number) => {
    const clamped = clampResultsHeight(next, window.innerHeight);
    setHeight(clamped);
    writeStoredHeight(clamped);
  };
  useEffect(() => {
    const onResize = () => setHeight((h) => clampResultsHeight(h, window.innerHeight));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const result = view.result;
  // A new result expands the focused operation's card, else the first.
  useEffect(() => {
    if (!result) return;
    const names = result.result.outcomes.map((o) => o.name);
    const first = focusedOperation && names.includes(focusedOperation) ? focusedOperation : names[0];
    setExpanded(new Set(first ? [first] : []));
  }, [result]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!focusedOperation || !result?.result.outcomes.some((o) => o.name === focusedOperation)) return;
    setExpanded((open) => (open.has(focusedOperation) ? open : new Set(open).add(focusedOperation)));
    [...(body.current?.querySelectorAll<HTMLElement>("[data-outcome]") ?? [])].find((card) => card.dataset.outcome === focusedOperation)?.scrollIntoView?.({ block: "nearest" });
  }, [focusedOperation]); // eslint-disable-line react-hooks/exhaustive-deps

  const panel = view.panel && view.panel.fingerprint === currentFingerprint ? view.panel : view.panel;
  const phase = view.preparing ? "preparing" : view.awaiting ? "approval" : view.runId ? "running" : "idle";
  const historical = result !== null && result.fingerprint !== currentFingerprint;
  const badge = statusBadge(phase, result?.result ?? null, !!panel?.error, panel !== null);
  const outcomes = result?.result.outcomes ?? [];
  const duration = result ? runDurationMs(result.result) : null;

  const onKey = (event: KeyboardEvent) => {
    if (event.key === "ArrowUp") apply(height + 24);
    else if (event.key === "ArrowDown") apply(height - 24);
    else if (event.key === "Home") apply(RESULTS_MIN_HEIGHT);
    else if (event.key === "End") apply(maxResultsHeight(window.innerHeight));
    else return;
    event.preventDefault();
  };
  const onPointerDown = (event: PointerEvent) => {
    if (event.button !== 0) return;
    drag.current = { y: event.clientY, height };
    (event.target as Element).setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent) => {
    if (drag.current) apply(drag.current.height + (drag.current.y - event.clientY));
  };

  return (
    <section aria-label="Request results" className="flex flex-col border-t" style={{ height: collapsed ? undefined : height }} data-testid="results-panel">
      <div
        role="separator"
        aria-label="Resize results"
        aria-orientation="horizontal"
        aria-valuenow={height}
        aria-valuemin={RESULTS_MIN_HEIGHT}
        tabIndex={0}
        className="h-1 cursor-row-resize bg-neutral-200"
        onKeyDown={onKey}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={() => (drag.current = null)}
      />
      <header className="flex flex-wrap items-center gap-2 px-2 py-1 text-sm">
        <h3 className="font-medium">{requestName || result?.result.request || "Results"}</h3>
        {badge && (
          <span className="rounded border px-1 text-xs" data-testid="results-status">
            {badge}
          </span>
        )}
        {result && (
          <span className="text-xs">
            {outcomes.filter((o) => o.status !== "skipped").length} ran · {outcomes.filter((o) => o.status === "failed").length} failed ·{" "}
            {outcomes.filter((o) => o.status === "skipped").length} skipped ·{" "}
            {outcomes.filter((o) => o.destructive).length} destructive
            {duration !== null && ` · ${duration.toLocaleString("en-US")} ms`}
          </span>
        )}
        <span className="flex-1" />
        <button type="button" className="text-xs" onClick={() => setCollapsed(!collapsed)}>
          {collapsed ? "Expand results" : "Collapse results"}
        </button>
        <button type="button" className="text-xs" onClick={onClose}>
          Close results
        </button>
      </header>
      <p aria-live="polite" className="px-2 text-xs">
        {result && phase === "idle" ? liveLine(result.result, historical) : ""}
      </p>
      {!collapsed && (
        <div ref={body} className="min-h-0 flex-1 space-y-2 overflow-auto px-2 pb-2">
          {panel && panel.fingerprint === currentFingerprint && (
            <div className="space-y-1 text-xs" data-testid="run-status">
              {phase === "preparing" && <p>Checking request…</p>}
              {phase === "approval" && <p>Waiting for confirmation. Execution has not started.</p>}
              {panel.error && <p role="alert">{panel.error}</p>}
              {panel.notice && <p role="status">{panel.notice}</p>}
              <DiagnosticsList diagnostics={panel.diagnostics ?? []} label="Run diagnostics" onReveal={onReveal} environmentSelected={environmentSelected} />
              <DiagnosticsList diagnostics={panel.warnings ?? []} label="Run warnings" onReveal={onReveal} />
              {phase === "running" && <p>{runningLine(view.progress, view.elapsed)}</p>}
              <EndpointList uses={panel.endpoints ?? []} progress={view.progress} label="Effective endpoints" />
              <DsqlTargetList targets={panel.dsqlTargets ?? []} />
            </div>
          )}
          {!panel && !result && phase === "idle" && <p className="text-xs opacity-70">No request has run yet</p>}
          {phase === "running" ? (
            <section aria-label="Operation progress" className="text-xs">
              <h4 className="font-medium">Operation progress</h4>
              {executionOrder.length === 0 ? (
                <p>Preparing request…</p>
              ) : (
                <ul>
                  {executionOrder.map((name) => {
                    const state = operationRunState(executionOrder, name, view.progress);
                    return (
                      <li key={name}>
                        {name} · {state === "running" ? "Running" : state === "processed" ? "Processed" : "Waiting"}
                      </li>
                    );
                  })}
                </ul>
              )}
            </section>
          ) : (
            result && (
              <div className="space-y-2">
                {historical && <p className="text-xs">These results belong to an earlier draft.</p>}
                {result.result.error && <ErrorGroup label="Request error" error={result.result.error} />}
                {outcomes.length === 0 && <p className="text-xs">No operations ran.</p>}
                {outcomes.map((outcome, i) => (
                  <OperationOutcomeView
                    key={`${outcome.name}-${i}`}
                    outcome={outcome}
                    resource={resources?.get(outcome.name)}
                    expanded={expanded.has(outcome.name)}
                    onToggle={() =>
                      setExpanded((open) => {
                        const next = new Set(open);
                        if (next.has(outcome.name)) next.delete(outcome.name);
                        else next.add(outcome.name);
                        return next;
                      })
                    }
                  />
                ))}
              </div>
            )
          )}
        </div>
      )}
    </section>
  );
}
