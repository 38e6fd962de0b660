// Full-table exports: the dialog that starts one, the job's panel, and the
// application-wide notices of finished exports.
import { useEffect, useRef, useState } from "react";

import { currentToasts, toast } from "../lib/toast/toastStore";
import type { IpcClient } from "../lib/ipc/client";
import { commandErrorMessage } from "../lib/ipc/errors";
import { useIpc } from "../lib/ipc/IpcProvider";
import { platformOperations } from "../lib/ipc/platform";
import { jobCommands } from "./commands";
import { BUTTON, CloseButton, CountsLine, DetailsBox, DetailsToggle, FinishedLine, JobDialog, LINE_BUTTON, LineText, PanelFrame, PRIMARY, ProgressBar, StatusBadge, StatusLine } from "./parts";
import { exportJobOf, exportKind, formatLabel, type ExportJob } from "./records";
import { byteSize, count, grouped, isActive, tableNameOfArn, timeLeftText } from "./tracker";
import { useJobTracker, type JobTracker } from "./useJobTracker";

export type ExportFormat = "jsonl-gzip" | "csv";

// What to do instead when a plain file would not keep DynamoDB's types.
const KEEP_TYPES_ADVICE = "To keep every type, export the table from a request document instead, choosing DynamoDB JSON Lines as its file format.";

// Opens the snapshot tab of a snapshot record (given by the snapshot screens).
export type SnapshotOpener = (snapshot: unknown) => void;

export interface ExportFields {
  segments: string;
  scanLimit: string;
}

export interface ExportFieldErrors {
  segments?: string;
  scanLimit?: string;
}

const WHOLE = /^\d+$/;

export function exportFieldErrors(fields: ExportFields): ExportFieldErrors {
  const errors: ExportFieldErrors = {};
  const segments = fields.segments.trim();
  if (segments !== "" && (!WHOLE.test(segments) || Number(segments) < 1 || Number(segments) > 1_000_000)) {
    errors.segments = "Enter a whole number between 1 and 1,000,000.";
  }
  const limit = fields.scanLimit.trim();
  if (limit === "") errors.scanLimit = "Scan limit is required.";
  else if (!WHOLE.test(limit) || Number(limit) < 1 || Number(limit) > 1000) errors.scanLimit = "Enter a value between 1 and 1,000.";
  return errors;
}

// The start command's options for valid fields.
export function exportOptions(format: ExportFormat, fields: ExportFields): { scanLimit: number; outputFormat: string; segments?: number } {
  const scanLimit = Math.min(Math.max(Math.trunc(Number(fields.scanLimit.trim())), 1), 1000);
  const segments = fields.segments.trim();
  return segments === "" ? { scanLimit, outputFormat: format } : { scanLimit, outputFormat: format, segments: Number(segments) };
}

export function useExportTracker(tableArn: string): JobTracker<ExportJob> {
  const ipc = useIpc();
  return useJobTracker<ExportJob>({
    ...exportKind,
    tableArn,
    event: "export_job_updated",
    label: "export",
    readLatest: (arn) => jobCommands(ipc).latestExport(arn),
    convert: exportJobOf,
  });
}

export function ExportDialog({
  tableArn,
  profileName,
  initialFormat,
  onStarted,
  onClose,
}: {
  tableArn: string;
  profileName: string;
  initialFormat: ExportFormat;
  onStarted: () => void;
  onClose: () => void;
}) {
  const ipc = useIpc();
  const [format, setFormat] = useState<ExportFormat>(initialFormat);
  const [fields, setFields] = useState<ExportFields>({ segments: "", scanLimit: "1000" });
  const [advanced, setAdvanced] = useState(false);
  const [starting, setStarting] = useState(false);
  const errors = exportFieldErrors(fields);
  const start = async () => {
    if (!tableArn || !profileName) {
      toast({ title: "Missing table context", description: "Select a table profile before exporting.", variant: "destructive" });
      return;
    }
    if (errors.segments || errors.scanLimit) {
      setAdvanced(true);
      return;
    }
    setStarting(true);
    try {
      const started = (await jobCommands(ipc).startExport(profileName, tableArn, exportOptions(format, fields))) as Record<string, unknown> | null;
      if (typeof started?.warning === "string" && started.warning) toast({ title: "High parallelism", description: started.warning });
      const name = (typeof started?.table_name === "string" && started.table_name) || tableNameOfArn(tableArn) || tableArn;
      toast({ title: "Export started", description: `${name} • ${count(started?.total_segments) ?? 0} segments • ${formatLabel(format)}` });
      onStarted();
      onClose();
    } catch (error) {
      toast({ title: "Unable to start export", description: commandErrorMessage(error, "Check logs for more information."), variant: "destructive" });
    } finally {
      setStarting(false);
    }
  };
  const input = "w-full rounded border bg-transparent px-2 py-1";
  return (
    <JobDialog title="Full Table Export" locked={starting} onClose={onClose}>
      <p>
        Corvabel scans the full table in the background and saves the results as{" "}
        {format === "csv" ? "a CSV you can open in spreadsheets or BI tooling." : "a gzipped JSON Lines file you can stream into other tools."}
      </p>
      <label className="flex flex-col gap-1">
        <span className="font-medium">Output format</span>
        <select aria-label="Output format" className={input} value={format} onChange={(event) => setFormat(event.target.value as ExportFormat)}>
          <option value="jsonl-gzip">JSON Lines (.jsonl.gz)</option>
          <option value="csv">CSV (.csv)</option>
        </select>
        <span className="text-xs text-neutral-600 dark:text-neutral-400">
          JSON Lines produces a gzipped NDJSON file; CSV converts the exported rows into a flat table.
        </span>
        <span role="note" className="text-xs text-amber-700 dark:text-amber-400">
          Neither format keeps DynamoDB types: binary values become base64 text, sets become lists, and a map whose only
          key is a type name (such as "S") reads back as that type on import. {KEEP_TYPES_ADVICE}
        </span>
      </label>
      <details open={advanced} onToggle={(event) => setAdvanced((event.currentTarget as HTMLDetailsElement).open)}>
        <summary className="cursor-pointer font-medium">Advanced options</summary>
        <div className="mt-2 flex flex-col gap-3">
          <label className="flex flex-col gap-1">
            <span>Parallel workers (segments)</span>
            <input
              type="number"
              min={1}
              max={1000000}
              className={input}
              placeholder="Auto (recommended)"
              aria-label="Parallel workers (segments)"
              value={fields.segments}
              onChange={(event) => setFields((current) => ({ ...current, segments: event.target.value }))}
            />
            <span className="text-xs text-neutral-600 dark:text-neutral-400">
              Corvabel automatically chooses a segment count based on table size to balance speed and resource usage. Increase the number to fan out more
              parallel Scan workers (faster but more CPU / network). Decrease it if you&apos;re hitting throttling or running on limited hardware.
            </span>
            {errors.segments && <span className="text-xs text-red-600">{errors.segments}</span>}
          </label>
          <label className="flex flex-col gap-1">
            <span>Scan page size</span>
            <input
              type="number"
              min={1}
              max={1000}
              className={input}
              aria-label="Scan page size"
              value={fields.scanLimit}
              onChange={(event) => setFields((current) => ({ ...current, scanLimit: event.target.value }))}
            />
            <span className="text-xs text-neutral-600 dark:text-neutral-400">
              Number of items requested per Scan call. Lower values (closer to 1) slow things down but can help tables that throttle aggressively. Upper
              limit is 1,000 per the DynamoDB API.
            </span>
            {errors.scanLimit && <span className="text-xs text-red-600">{errors.scanLimit}</span>}
          </label>
        </div>
      </details>
      <div className="flex justify-end gap-2">
        <button type="button" className={BUTTON} disabled={starting} onClick={onClose}>
          Cancel
        </button>
        <button type="button" className={PRIMARY} disabled={starting} onClick={() => void start()}>
          {starting ? "Starting…" : "Start export"}
        </button>
      </div>
    </JobDialog>
  );
}

function exportStatusLine(job: ExportJob): string | null {
  if (job.status === "failed") return job.errorMessage;
  // The size as the ready toast writes it ("36.8 KB"), not a second way.
  if (job.status === "completed" && job.outputSizeBytes !== null) return `Saved ${formatLabel(job.outputFormat)} • ${byteSize(job.outputSizeBytes)}`;
  if (job.status === "cancelling") return "Stopping workers…";
  if (job.status === "queued") return "Waiting for DynamoDB throttling window…";
  return null;
}

// What a plain file of a completed job could not keep, naming the attributes.
export function untypedAttributesText(job: ExportJob): string | null {
  const lost = job.untypedAttributes;
  if (job.status !== "completed" || !lost) return null;
  let named = lost.attributes.map((a) => `"${a.name}" (${a.kind})`).join(", ");
  const more = lost.count - lost.attributes.length;
  if (more > 0) named += ` and ${more.toLocaleString("en-US")} more`;
  return (
    `This ${formatLabel(job.outputFormat)} file does not keep the DynamoDB types of ${named}: they read back as other types. ${KEEP_TYPES_ADVICE}`
  );
}

// What became of the snapshot of a completed export, when it is not ready.
export function exportSnapshotText(job: ExportJob): string | null {
  if (job.status !== "completed") return null;
  if (job.snapshotStatus === "building") return "Building the snapshot…";
  if (job.snapshotStatus === "failed") return `The snapshot of this export did not finish: ${job.snapshotError ?? "see the logs for why."}`;
  return null;
}

// The items written are an exact count and shown with every digit; only the
// estimate of the whole is rounded.
export function exportCountText(job: ExportJob): string {
  const estimate = job.estimatedTotalItems;
  const written = job.totalExportedItems.toLocaleString("en-US");
  if (job.status === "completed" || estimate === null || estimate <= 0) return `${written} ${job.totalExportedItems === 1 ? "item" : "items"} exported`;
  return `${written} / ≈${grouped(estimate)} items`;
}

// Reads the snapshot built from export `jobId` and opens its tab.
export async function openExportSnapshot(ipc: IpcClient, jobId: string, open: SnapshotOpener) {
  const snapshot = await jobCommands(ipc).snapshot(jobId);
  open(snapshot);
}

export function ExportPanel({ tracker, openSnapshot }: { tracker: JobTracker<ExportJob>; openSnapshot?: SnapshotOpener }) {
  const ipc = useIpc();
  const job = tracker.job;
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [busy, setBusy] = useState<"cancel" | "snapshot" | "folder" | null>(null);
  const [details, setDetails] = useState(false);
  // Dismissals last while the tab shows this table.
  const table = job?.tableArn;
  const shownTable = useRef(table);
  useEffect(() => {
    if (shownTable.current !== table) setDismissed(null);
    shownTable.current = table;
  }, [table]);
  if (!job || job.acknowledgedAt) return null;
  const active = isActive(job.status);
  if (!active && dismissed === job.jobId) return null;

  const acknowledge = () => {
    setDismissed(job.jobId);
    tracker
      .guardResponse(() => jobCommands(ipc).acknowledgeExport(job.jobId))
      .then((answer) => answer !== undefined && tracker.applySnapshot(answer))
      .catch((error: unknown) => console.error("Failed to acknowledge export job", error));
  };
  const cancel = async () => {
    setBusy("cancel");
    try {
      const answer = await tracker.guardResponse(() => jobCommands(ipc).cancelExport(job.jobId));
      if (answer !== undefined) tracker.applySnapshot(answer);
    } catch (error) {
      toast({ title: "Unable to cancel export", description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
    } finally {
      setBusy(null);
    }
  };
  const openFolder = async () => {
    if (!job.outputFilePath) return;
    setBusy("folder");
    try {
      const platform = platformOperations(ipc);
      await platform.openPath(String(await platform.dirname(job.outputFilePath)));
      acknowledge();
    } catch (error) {
      toast({ title: "Unable to open folder", description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
    } finally {
      setBusy(null);
    }
  };
  const querySnapshot = async () => {
    if (!openSnapshot) return;
    setBusy("snapshot");
    try {
      await openExportSnapshot(ipc, job.jobId, openSnapshot);
    } catch (error) {
      toast({ title: "Unable to open snapshot", description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
    } finally {
      setBusy(null);
    }
  };
  const status = exportStatusLine(job);
  const lostTypes = untypedAttributesText(job);
  const snapshotText = exportSnapshotText(job);
  // Jobs stored before the snapshot's state was recorded say nothing of it.
  const snapshotReady = job.snapshotStatus === "ready" || job.snapshotStatus === null;
  const left = timeLeftText(active, job.estimatedTotalItems, tracker.history);
  const counts = (
    <CountsLine testId="export-counts">
      {exportCountText(job)}
      {left && ` • ${left}`}
    </CountsLine>
  );
  // A finished job's line keeps its buttons small, leaving its texts room.
  const button = active ? BUTTON : LINE_BUTTON;
  const actions = (
    <>
      {active && (
        <button type="button" className={button} disabled={busy === "cancel" || job.status === "cancelling"} onClick={() => void cancel()}>
          {busy === "cancel" || job.status === "cancelling" ? "Cancelling…" : "Cancel export"}
        </button>
      )}
      {job.status === "completed" && job.outputFilePath && (
        <>
          {openSnapshot && snapshotReady && (
            <button type="button" className={button} disabled={busy !== null} onClick={() => void querySnapshot()}>
              {busy === "snapshot" ? "Opening…" : "Query snapshot"}
            </button>
          )}
          <button type="button" className={button} disabled={busy !== null} onClick={() => void openFolder()}>
            {busy === "folder" ? "Opening…" : "Open folder"}
          </button>
        </>
      )}
    </>
  );
  const title = `Full table export • ${formatLabel(job.outputFormat)}`;
  if (active) {
    return (
      <PanelFrame testId="export-panel">
        <div className="flex items-center gap-2">
          <span className="font-medium">{title}</span>
          <StatusBadge status={job.status} />
        </div>
        <StatusLine text={status} failed={false} />
        <ProgressBar value={job.progressPct} label="Export progress" />
        {counts}
        <div className="flex gap-2">{actions}</div>
      </PanelFrame>
    );
  }
  return (
    <PanelFrame testId="export-panel">
      <FinishedLine
        texts={
          <>
            <LineText text={title} className="font-medium" />
            <StatusBadge status={job.status} />
            <LineText text={exportCountText(job)} className="text-xs text-neutral-600 dark:text-neutral-400" testId="export-outcome" kept />
            <LineText text={status} className={job.status === "failed" ? "text-red-600" : ""} />
            <LineText text={snapshotText} className={job.snapshotStatus === "failed" ? "text-red-600" : ""} testId="export-snapshot" />
          </>
        }
        controls={
          <>
            <DetailsToggle open={details} onToggle={() => setDetails((open) => !open)} label={lostTypes ? "Some types not kept" : "Details"} warning={lostTypes !== null} />
            {actions}
            <CloseButton label="Dismiss export status" onClick={acknowledge} />
          </>
        }
      />
      <DetailsBox open={details} failure={job.status === "failed" ? status : null}>
        {lostTypes && (
          <p role="note" data-testid="export-lost-types" className="text-amber-700 dark:text-amber-400">
            {lostTypes}
          </p>
        )}
        {counts}
      </DetailsBox>
    </PanelFrame>
  );
}

// Toasts for exports that end, whichever tab is shown. A finished export's
// toast offers its folder; with a snapshot opener, a second toast offers its
// snapshot once that is built (or says that it failed).
export function ExportNotifications({ openSnapshot }: { openSnapshot?: SnapshotOpener }) {
  const ipc = useIpc();
  const opener = useRef(openSnapshot);
  opener.current = openSnapshot;
  useEffect(() => {
    let gone = false;
    const stops: (() => void)[] = [];
    // Exports announced here whose snapshot is still being built, with the
    // notice that announced them: while it is on screen, the snapshot's
    // news joins it rather than pushing it away.
    const building = new Map<string, { notice: ReturnType<typeof toast>; description: string }>();
    const follow = (name: "export_job_completed" | "export_job_updated" | "export_job_failed" | "export_job_cancelled", handle: (payload: Record<string, unknown>) => void) => {
      ipc
        .listen(name, (event) => {
          const payload = event.payload;
          if (payload && typeof payload === "object") handle(payload as Record<string, unknown>);
        })
        .then(
          (stop) => (gone ? stop() : stops.push(stop)),
          (error: unknown) => console.error(`Failed to listen for ${name}`, error),
        );
    };
    follow("export_job_completed", (payload) => {
      const jobId = String(payload.jobId ?? "");
      const path = typeof payload.outputFilePath === "string" ? payload.outputFilePath : null;
      const description = `${jobId} • ${byteSize(count(payload.outputSizeBytes))} saved`;
      const notice = toast({
        title: "Full export ready",
        description,
        action: path
          ? {
              label: "Open folder",
              altText: "Open folder",
              onClick: async () => {
                try {
                  const platform = platformOperations(ipc);
                  await platform.openPath(String(await platform.dirname(path)));
                } catch (error) {
                  toast({ title: "Unable to open export folder", description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
                }
              },
            }
          : undefined,
      });
      if (opener.current) building.set(jobId, { notice, description });
    });
    follow("export_job_updated", (payload) => {
      const job = exportJobOf(payload);
      const announced = job ? building.get(job.jobId) : undefined;
      if (!job || !announced || job.snapshotStatus === "building") return;
      building.delete(job.jobId);
      const open = opener.current;
      if (job.snapshotStatus === "failed") {
        toast({ title: "Snapshot failed", description: exportSnapshotText(job) ?? undefined, variant: "destructive" });
      } else if (job.snapshotStatus === "ready" && open) {
        const action = {
          label: "Query snapshot",
          altText: "Query snapshot",
          onClick: () => openExportSnapshot(ipc, job.jobId, open).catch((error: unknown) => console.error("Failed to open snapshot", error)),
        };
        const stillShown = currentToasts().some((t) => t.id === announced.notice.id && t.open);
        if (stillShown) announced.notice.update({ description: `${announced.description} • snapshot ready`, action });
        else toast({ title: "Snapshot ready", description: job.jobId, action });
      }
    });
    follow("export_job_failed", (payload) => {
      const message = typeof payload.errorMessage === "string" && payload.errorMessage ? payload.errorMessage : "See logs for details.";
      toast({ title: "Export failed", description: message, variant: "destructive" });
    });
    follow("export_job_cancelled", (payload) => {
      toast({ title: "Export cancelled", description: `${String(payload.jobId ?? "")} stopped at your request.` });
    });
    return () => {
      gone = true;
      for (const stop of stops) stop();
    };
  }, [ipc]);
  return null;
}
