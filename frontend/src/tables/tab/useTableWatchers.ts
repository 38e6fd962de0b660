import { useEffect, useRef } from "react";

import { useOptionalAwsSession } from "../../identity/AwsSessionProvider";
import type { UnlistenFn } from "../../lib/ipc/client";
import { useIpc } from "../../lib/ipc/IpcProvider";

// A failed page read may be an expired sign-in: the profile's session is
// checked again once per failure (each new `failedAt`), so the title bar's
// chip tells the user.
export function useSessionCheckOnFailure(profileName: string, tabId: string, failedAt: number) {
  const session = useOptionalAwsSession();
  const check = session?.checkSession;
  useEffect(() => {
    if (failedAt > 0 && profileName) check?.(profileName, tabId);
  }, [failedAt, profileName, tabId, check]);
}

// The table and job id of a job event, when it completed: truncate
// summaries carry snake_case keys, import summaries camelCase.
export function completedJobOf(payload: unknown): { tableArn: string; jobId: string } | null {
  if (!payload || typeof payload !== "object") return null;
  const record = payload as Record<string, unknown>;
  const tableArn = record.table_arn ?? record.tableArn;
  const jobId = record.job_id ?? record.jobId;
  if (record.status !== "completed" || typeof tableArn !== "string" || typeof jobId !== "string") return null;
  return { tableArn, jobId };
}

// The table's items change under a truncate or an import: the tab refreshes
// once for each such job of this table that completes. (The job panels,
// when they come, show the jobs themselves.)
export function useRefreshAfterTableJobs(tableArn: string, refresh: () => void) {
  const ipc = useIpc();
  const latest = useRef(refresh);
  latest.current = refresh;
  useEffect(() => {
    const done = new Set<string>();
    const stops: UnlistenFn[] = [];
    let gone = false;
    const onEvent = (kind: string) => (event: { payload: unknown }) => {
      const job = completedJobOf(event.payload);
      if (!job || job.tableArn !== tableArn || done.has(`${kind}:${job.jobId}`)) return;
      done.add(`${kind}:${job.jobId}`);
      latest.current();
    };
    for (const name of ["truncate_job_updated", "import_job_updated"] as const) {
      ipc.listen(name, onEvent(name)).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        (error: unknown) => console.warn(`Could not follow ${name}`, error),
      );
    }
    return () => {
      gone = true;
      for (const stop of stops) stop();
    };
  }, [ipc, tableArn]);
}
