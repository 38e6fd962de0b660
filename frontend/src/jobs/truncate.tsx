// Truncating a table: the dialog that starts it, the job's panel and the
// dismissals that survive restarts.
import { useEffect, useState } from "react";

import { toast } from "../lib/toast/toastStore";
import { commandErrorMessage } from "../lib/ipc/errors";
import { useIpc } from "../lib/ipc/IpcProvider";
import { jobCommands } from "./commands";
import { CloseButton, DANGER, BUTTON, DetailsBox, DetailsToggle, FinishedLine, JobDialog, CountsLine, LineText, PanelFrame, ProgressBar, StatusBadge, StatusLine } from "./parts";
import { truncateJobOf, truncateKind, type TruncateJob } from "./records";
import { count, grouped, isActive, tableNameOfArn, timeLeftText } from "./tracker";
import { useJobTracker, type JobTracker } from "./useJobTracker";

export const DISMISSED_KEY = "truncateDismissedJobs";
export const AUTO_DISMISS_MS = 5000;

// "Truncate started" notices by job id: each goes once its job has ended,
// so it never tells of a start beside the panel that says the job is done.
const startedNotices = new Map<string, () => void>();

// Table ARN → the dismissed job id. A value that is not a JSON object
// counts as empty.
export function readDismissed(): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(DISMISSED_KEY) ?? "{}");
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter((entry): entry is [string, string] => typeof entry[1] === "string"));
  } catch {
    return {};
  }
}

export function rememberDismissed(tableArn: string, jobId: string) {
  localStorage.setItem(DISMISSED_KEY, JSON.stringify({ ...readDismissed(), [tableArn]: jobId }));
}

export function useTruncateTracker(tableArn: string): JobTracker<TruncateJob> {
  const ipc = useIpc();
  return useJobTracker<TruncateJob>({
    ...truncateKind,
    tableArn,
    event: "truncate_job_updated",
    label: "truncate",
    readLatest: (arn) => jobCommands(ipc).latestTruncate(arn),
    convert: truncateJobOf,
  });
}

export function TruncateDialog({
  tableArn,
  profileName,
  onStarted,
  onClose,
}: {
  tableArn: string;
  profileName: string;
  onStarted: () => void;
  onClose: () => void;
}) {
  const ipc = useIpc();
  const [starting, setStarting] = useState(false);
  const name = tableNameOfArn(tableArn);
  const start = async () => {
    if (!tableArn || !profileName) {
      toast({ title: "Missing table context", description: "Select a table profile before truncating.", variant: "destructive" });
      return;
    }
    setStarting(true);
    try {
      const started = (await jobCommands(ipc).startTruncate(tableArn, profileName)) as Record<string, unknown> | null;
      const shownName = (typeof started?.table_name === "string" && started.table_name) || name || tableArn;
      const notice = toast({ title: "Truncate started", description: `${shownName} • ${count(started?.total_segments) ?? 0} segments` });
      if (typeof started?.job_id === "string") startedNotices.set(started.job_id, notice.dismiss);
      onStarted();
      onClose();
    } catch (error) {
      toast({ title: "Truncate failed", description: commandErrorMessage(error, "Unable to truncate the table."), variant: "destructive" });
    } finally {
      setStarting(false);
    }
  };
  return (
    <JobDialog
      title="Truncate Table"
      description="Corvabel will scan the full table in parallel and delete every item. The table structure and indexes remain, but the data cannot be recovered. Progress will appear below and can be cancelled."
      locked={starting}
      onClose={onClose}
    >
      <div role="alert" className="rounded border border-red-300 bg-red-50 p-2 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100">
        <p className="font-semibold">Permanent deletion</p>
        <p>This removes all items from {name ?? "this table"}.</p>
      </div>
      <div className="flex justify-end gap-2">
        <button type="button" className={BUTTON} disabled={starting} onClick={onClose}>
          Cancel
        </button>
        <button type="button" className={DANGER} disabled={starting || !tableArn || !profileName} onClick={() => void start()}>
          {starting ? "Starting..." : "Truncate Table"}
        </button>
      </div>
    </JobDialog>
  );
}

export function truncateProgressText(job: TruncateJob): string {
  const estimate = job.estimatedTotalItems;
  let line = estimate !== null && estimate > 0 ? `${grouped(job.deletedCount)} / ${grouped(estimate)} deleted` : `${grouped(job.deletedCount)} items deleted`;
  if (job.scannedCount > 0) line += ` • ${grouped(job.scannedCount)} scanned`;
  return line;
}

function truncateStatusLine(job: TruncateJob): string | null {
  if (job.status === "failed") return job.errorMessage;
  if (job.status === "completed") return `${grouped(job.deletedCount)} items deleted`;
  if (job.status === "cancelling") return "Stopping workers…";
  if (job.status === "queued") return "Preparing segments…";
  return null;
}

export function TruncatePanel({ tracker, tableArn }: { tracker: JobTracker<TruncateJob>; tableArn: string }) {
  const ipc = useIpc();
  const [dismissed, setDismissed] = useState(() => readDismissed()[tableArn] ?? null);
  const [cancelling, setCancelling] = useState(false);
  const [details, setDetails] = useState(false);
  const job = tracker.job;
  useEffect(() => setDismissed(readDismissed()[tableArn] ?? null), [tableArn]);
  const shown = job !== null && job.jobId !== dismissed;
  const finished = job !== null && !isActive(job.status);
  const dismiss = () => {
    if (!job) return;
    rememberDismissed(tableArn, job.jobId);
    setDismissed(job.jobId);
  };
  useEffect(() => {
    if (!job || !finished) return;
    startedNotices.get(job.jobId)?.();
    startedNotices.delete(job.jobId);
  }, [job, finished]);
  // A finished job goes away by itself 5 s after it was first shown.
  useEffect(() => {
    if (!shown || !finished) return;
    const timer = setTimeout(dismiss, AUTO_DISMISS_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown, finished, job?.jobId]);
  if (!job || !shown) return null;
  const cancel = async () => {
    setCancelling(true);
    try {
      const answer = await tracker.guardResponse(() => jobCommands(ipc).cancelTruncate(job.jobId));
      if (answer !== undefined) tracker.applySnapshot(answer);
    } catch (error) {
      toast({ title: "Unable to cancel truncate", description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
    } finally {
      setCancelling(false);
    }
  };
  const status = truncateStatusLine(job);
  const left = timeLeftText(isActive(job.status), job.estimatedTotalItems, tracker.history);
  const counts = (
    <CountsLine testId="truncate-counts">
      {truncateProgressText(job)}
      {left && ` • ${left}`}
    </CountsLine>
  );
  const title = `Truncate table • ${job.tableName ?? tableNameOfArn(job.tableArn)}`;
  if (finished) {
    return (
      <PanelFrame testId="truncate-panel">
        <FinishedLine
          texts={
            <>
              <LineText text={title} className="font-medium" />
              <StatusBadge status={job.status} />
              <LineText text={status} kept={job.status !== "failed"} className={job.status === "failed" ? "text-red-600" : ""} />
            </>
          }
          controls={
            <>
              <DetailsToggle open={details} onToggle={() => setDetails((open) => !open)} />
              <CloseButton label="Dismiss truncate status" onClick={dismiss} />
            </>
          }
        />
        <DetailsBox open={details} failure={job.status === "failed" ? status : null}>
          {counts}
        </DetailsBox>
      </PanelFrame>
    );
  }
  return (
    <PanelFrame testId="truncate-panel">
      <div className="flex items-center gap-2">
        <span className="font-medium">{title}</span>
        <StatusBadge status={job.status} />
      </div>
      <StatusLine text={status} failed={false} />
      <ProgressBar value={job.progressPct} label="Truncate progress" />
      {counts}
      <div>
        <button type="button" className={BUTTON} disabled={cancelling || job.status === "cancelling"} onClick={() => void cancel()}>
          {cancelling || job.status === "cancelling" ? "Cancelling…" : "Cancel truncate"}
        </button>
      </div>
    </PanelFrame>
  );
}
