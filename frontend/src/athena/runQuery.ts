// One Athena run: start, poll the status to the end, stop the query at
// Athena whenever the run gives up on it.
import { hideS3Paths } from "./s3Paths";
import { registerRunningQuery, removeRunningQuery, runningQuery, tabCloseCount, type RunningQuery } from "../lib/tabs/runningQueries";
import type { AthenaQueryResult, AthenaQueryStatus, CancelAthenaQueryRequest, GetAthenaQueryStatusRequest, StartAthenaQueryRequest } from "../lib/ipc/types/athena";

export const ATHENA_FLOW_ID = "athena-query";
export const RUN_LIMIT_MS = 600_000;
const FAST_POLL_MS = 1_000;
const SLOW_POLL_MS = 2_000;
const FAST_PHASE_MS = 10_000;

export interface AthenaRunCommands {
  startQuery(request: StartAthenaQueryRequest): Promise<{ queryExecutionId: string }>;
  getQueryStatus(request: GetAthenaQueryStatusRequest): Promise<AthenaQueryStatus>;
  cancelQuery(request: CancelAthenaQueryRequest): Promise<unknown>;
  ackQueryResult(queryExecutionId: string, arrowIpcPath: string): Promise<unknown>;
}

export interface RunClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const realClock: RunClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

// The query context of a tab: everything of the start request but the SQL and limit.
export type AthenaQueryContext = Omit<StartAthenaQueryRequest, "sql" | "maxRows" | "clientRequestToken">;

function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return fallback;
}

export class AthenaRunError extends Error {}

// The cancel of a registered query, in the scope it was started in.
function cancelEntry(commands: Pick<AthenaRunCommands, "cancelQuery">, entry: RunningQuery): Promise<unknown> {
  return commands.cancelQuery({
    profileName: entry.profileName,
    region: entry.region,
    queryExecutionId: entry.queryExecutionId,
    tabId: entry.tabId,
    flowId: entry.flowId,
  });
}

async function stop(commands: AthenaRunCommands, entry: RunningQuery, logText: string) {
  try {
    await cancelEntry(commands, entry);
  } catch (error) {
    console.error(logText, error);
  }
}

export async function runAthenaQuery(
  commands: AthenaRunCommands,
  context: AthenaQueryContext,
  sql: string,
  maxRows: number,
  clock: RunClock = realClock,
): Promise<AthenaQueryResult> {
  const closesBefore = tabCloseCount(context.tabId ?? "");
  let started: { queryExecutionId: string };
  try {
    started = await commands.startQuery({ ...context, sql, maxRows });
  } catch (error) {
    throw new AthenaRunError(hideS3Paths(messageOf(error, "Query failed.")));
  }
  const startedAt = clock.now();
  const entry = registerRunningQuery({
    profileName: context.profileName,
    region: context.region,
    queryExecutionId: started.queryExecutionId,
    tabId: context.tabId ?? "",
    flowId: ATHENA_FLOW_ID,
  });
  if (tabCloseCount(entry.tabId) !== closesBefore) entry.abandoned = true;
  try {
    if (entry.abandoned) {
      // The tab closed while the start was out: the query is stopped at once.
      await stop(commands, entry, "Failed to stop Athena query of a closed tab");
      throw new AthenaRunError("Athena query cancelled.");
    }
    while (clock.now() - startedAt < RUN_LIMIT_MS) {
      let status: AthenaQueryStatus;
      try {
        status = await commands.getQueryStatus({
          profileName: context.profileName,
          region: context.region,
          queryExecutionId: started.queryExecutionId,
          maxRows,
          tabId: context.tabId ?? null,
          flowId: ATHENA_FLOW_ID,
        });
      } catch (error) {
        await stop(commands, entry, "Failed to stop Athena query after status polling failed");
        throw new AthenaRunError(hideS3Paths(messageOf(error, "Query failed.")));
      }
      if (status.state === "succeeded" && status.result) {
        if (entry.abandoned) {
          // The tab closed meanwhile: nobody shows these rows; the file goes now.
          await commands.ackQueryResult(status.result.queryExecutionId, status.result.arrowIpcPath).catch((error: unknown) => {
            console.error("Failed to delete Athena query result", error);
          });
          throw new AthenaRunError("Athena query cancelled.");
        }
        return status.result;
      }
      if (status.state === "failed" || status.state === "cancelled") {
        const text = status.error || status.stateChangeReason || `Athena query ${status.state}.`;
        throw new AthenaRunError(hideS3Paths(text));
      }
      const elapsed = clock.now() - startedAt;
      await clock.sleep(elapsed >= FAST_PHASE_MS ? SLOW_POLL_MS : FAST_POLL_MS);
    }
    await stop(commands, entry, "Failed to stop timed out Athena query");
    throw new AthenaRunError("Athena query timed out after 10 minutes.");
  } finally {
    removeRunningQuery(entry);
  }
}

// Cancel of the tab's registered query; the running poll then ends with "cancelled".
export async function cancelTabQuery(commands: Pick<AthenaRunCommands, "cancelQuery">, tabId: string): Promise<void> {
  const entry = runningQuery(tabId);
  if (!entry) return;
  await cancelEntry(commands, entry);
}
