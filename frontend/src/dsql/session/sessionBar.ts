import type { DsqlRunStatus, DsqlRunTargetRequest, DsqlSessionNoticeKind, DsqlSessionStatus } from "../../lib/ipc/types/dsql";

export type SessionPhase = "connecting" | "running" | "inTransaction" | "failedTransaction" | "renewing";

export const TRANSACTION_LIMIT_SECONDS = 300;
// How long work the back end does on its own (a renewal connecting, say)
// waits before the bar shows it, so a short one does not flicker.
export const BACKGROUND_PHASE_DELAY_MS = 1000;

// The phase the bar shows for a session and the tab's run.
export function sessionPhase(session: DsqlSessionStatus | null, run: DsqlRunStatus | null): SessionPhase | null {
  if (session?.state === "connecting") return "connecting";
  if (session?.state === "running" || run?.state === "running") return "running";
  if (session?.state === "inTransaction" || session?.state === "failedTransaction" || session?.state === "renewing") {
    return session.state;
  }
  return null;
}

// The session reports work that no run of this tab explains.
export function isBackgroundWork(session: DsqlSessionStatus | null, run: DsqlRunStatus | null): boolean {
  if (!session || (session.state !== "running" && session.state !== "connecting")) return false;
  return !session.runId && run?.state !== "running";
}

export function transactionOpen(session: DsqlSessionStatus | null): boolean {
  return Boolean(session?.transactionStartedAt) || session?.state === "inTransaction" || session?.state === "failedTransaction";
}

const pad = (n: number) => String(n).padStart(2, "0");

// Elapsed time of a run as "mm:ss".
export function runClock(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

// A transaction's age as "m:ss".
export function ageClock(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${pad(seconds % 60)}`;
}

export function elapsedSince(iso: string | null | undefined, now: number): number | null {
  if (!iso) return null;
  const start = Date.parse(iso);
  return Number.isNaN(start) ? null : Math.max(0, now - start);
}

export function runningLabel(phase: SessionPhase, run: DsqlRunStatus | null): string {
  if (phase === "connecting") return "Connecting";
  const statements = run?.statements ?? [];
  const at = statements.findIndex((s) => s.state === "running");
  return at >= 0 ? `Running statement ${at + 1} of ${statements.length}` : "Running";
}

// A script the bar runs itself (COMMIT, ROLLBACK): the whole text, as written.
export function barScript(script: string): DsqlRunTargetRequest {
  return { script, cursor: 0, selection: null, runAll: true, rowLimit: null };
}

export const NOTICE_TEXTS: Record<DsqlSessionNoticeKind, { tone: "warning" | "error"; title: string; body: string }> = {
  transactionRolledBack: {
    tone: "warning",
    title: "Your open transaction was rolled back.",
    body: "Changes since BEGIN weren't saved. Run them again if you still need them.",
  },
  preparedStatementsLost: {
    tone: "warning",
    title: "Prepared statements you created were lost.",
    body: "PREPARE them again before you EXECUTE them.",
  },
  unknownOutcome: {
    tone: "error",
    title: "A write's outcome is unknown.",
    body: "The session closed while a write was committing, so it may or may not have committed. Check the data before running it again.",
  },
  connectionDeleted: {
    tone: "error",
    title: "This connection was deleted.",
    body: "Its session is closed and this tab won't connect again.",
  },
  connectionChanged: {
    tone: "warning",
    title: "The connection's settings changed.",
    body: "The session was closed; the next run reconnects with the new settings.",
  },
  settingsNotRestored: {
    tone: "warning",
    title: "Some session settings weren't restored.",
    body: "The new session doesn't have them. Run their SET statements again if you still need them.",
  },
  // Why (a statement that went on past its cancel, a settings read the
  // server never answered) is the notice's own message, shown below.
  sessionReplaced: {
    tone: "warning",
    title: "The session was replaced.",
    body: "Corvabel closed the old session, opened a new one and is stopping the old session's work on the server. The old session's temporary tables, prepared statements and any open transaction are gone.",
  },
  statementNotStopped: {
    tone: "error",
    title: "The old session's work may still be running on the server.",
    body: "Corvabel couldn't stop it there. It goes on until it ends; a transaction it holds ends at DSQL's 5-minute limit.",
  },
  temporaryTablesLost: {
    tone: "warning",
    title: "Temporary tables you created were lost.",
    body: "The new session starts without them. Create them again if you still need them.",
  },
};
