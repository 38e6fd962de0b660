// The import job of a table: where the items come from, how far it got,
// where they go.
import { useEffect, useRef, useState } from "react";

import { toast } from "../lib/toast/toastStore";
import { commandErrorMessage } from "../lib/ipc/errors";
import { useIpc } from "../lib/ipc/IpcProvider";
import { jobCommands } from "./commands";
import { beltValue, conflictLabel, importCountsText, importOutcomeText, importSourceCard, importTitle } from "./importModel";
import { BUTTON, CloseButton, CountsLine, DetailsBox, DetailsToggle, FinishedLine, LineText, PanelFrame, ProgressBar, StatusBadge, StatusLine } from "./parts";
import { importJobOf, importKind, type ImportJob } from "./records";
import { isActive, tableNameOfArn, timeLeftText } from "./tracker";
import { useJobTracker, type JobTracker } from "./useJobTracker";

export function useImportTracker(tableArn: string): JobTracker<ImportJob> {
  const ipc = useIpc();
  return useJobTracker<ImportJob>({
    ...importKind,
    tableArn,
    event: "import_job_updated",
    label: "import",
    readLatest: (arn) => jobCommands(ipc).latestImport(arn),
    convert: importJobOf,
  });
}

export function ImportPanel({ tracker }: { tracker: JobTracker<ImportJob> }) {
  const ipc = useIpc();
  const job = tracker.job;
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [details, setDetails] = useState(false);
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
      .guardResponse(() => jobCommands(ipc).acknowledgeImport(job.jobId))
      .then((answer) => answer !== undefined && tracker.applySnapshot(answer))
      .catch((error: unknown) => console.error("Failed to acknowledge import job", error));
  };
  const cancel = async () => {
    setCancelling(true);
    try {
      const answer = await tracker.guardResponse(() => jobCommands(ipc).cancelImport(job.jobId));
      if (answer !== undefined) tracker.applySnapshot(answer);
    } catch (error) {
      toast({ title: "Unable to cancel import", description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
    } finally {
      setCancelling(false);
    }
  };
  const source = importSourceCard(job);
  const statusLine = job.status === "failed" ? job.errorMessage : job.status === "cancelling" ? "Stopping. Requests already sent will finish." : job.status === "queued" ? "Waiting to start." : null;
  const left = timeLeftText(active, job.totalItems ?? job.estimatedTotalItems, tracker.history);
  const journey = (
    <div className="flex min-w-64 flex-1 items-center gap-2">
      <div className="flex min-w-0 flex-col rounded border px-2 py-0.5 text-xs leading-tight">
        <span className="truncate font-medium">{source.title}</span>
        <span className="truncate">{source.detail}</span>
      </div>
      <div className="flex-1">
        <ProgressBar value={beltValue(job)} label="Import progress" />
        {active && job.invalidItems > 0 && <span className="text-xs text-amber-700">!</span>}
      </div>
      <div className="flex min-w-0 flex-col rounded border px-2 py-0.5 text-xs leading-tight">
        <span className="truncate font-medium">{job.tableName ?? tableNameOfArn(job.tableArn)}</span>
        <span className="truncate">
          {job.profileName ?? ""} · {job.writtenItems.toLocaleString("en-US")} written
        </span>
      </div>
    </div>
  );
  const counts = (
    <CountsLine testId="import-counts">
      {importCountsText(job)}
      {left && ` · ${left}`}
    </CountsLine>
  );
  // How the source was read (typed values taken from one-key objects).
  const notes = job.notes.map((note) => (
    <p key={note} className="text-xs text-amber-700" data-testid="import-note">
      {note}
    </p>
  ));
  const title = (
    <>
      <div className="flex items-center gap-2">
        <span className="font-medium" data-testid="import-title">
          {importTitle(job.status)} · {conflictLabel(job.conflictMode)}
        </span>
        <StatusBadge status={job.status} />
      </div>
      <StatusLine text={statusLine} failed={job.status === "failed"} />
    </>
  );
  return (
    <PanelFrame testId="import-panel">
      {active ? (
        <>
          {title}
          {journey}
          {counts}
          {notes}
          <div>
            <button type="button" className={BUTTON} disabled={cancelling || job.status === "cancelling"} onClick={() => void cancel()}>
              {cancelling || job.status === "cancelling" ? "Cancelling..." : "Cancel import"}
            </button>
          </div>
        </>
      ) : (
        <>
          <FinishedLine
            texts={
              <>
                <LineText text={`${importTitle(job.status)} · ${conflictLabel(job.conflictMode)}`} className="font-medium" testId="import-title" />
                <StatusBadge status={job.status} />
                <LineText text={importOutcomeText(job)} className="text-xs text-neutral-600 dark:text-neutral-400" testId="import-outcome" kept />
                <LineText text={statusLine} className={job.status === "failed" ? "text-red-600" : ""} />
              </>
            }
            controls={
              <>
                <DetailsToggle open={details} onToggle={() => setDetails((open) => !open)} />
                <CloseButton label="Dismiss import status" onClick={acknowledge} />
              </>
            }
          />
          <DetailsBox open={details} failure={job.status === "failed" ? statusLine : null}>
            {journey}
            {counts}
            {notes}
          </DetailsBox>
        </>
      )}
    </PanelFrame>
  );
}
