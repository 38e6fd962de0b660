import type { DsqlTabState } from "../store/tabStore";
import type { DsqlJobStatus, DsqlNotice, DsqlStatementResult, DsqlStatementSpan } from "../../lib/ipc/types/dsql";

// What the results panel shows of a run: its tabs, their labels and the
// summary beside them, the Messages list and the job lines.

const count = new Intl.NumberFormat("en-US");
export const formatCount = (n: number) => count.format(n);

export const MESSAGES = "messages";
export const statementKey = (index: number) => `statement-${index}`;

export function elapsedText(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(1)} s`;
}

const plural = (n: number, one: string, many: string) => `${formatCount(n)} ${n === 1 ? one : many}`;

export function hasResultsTab(statement: DsqlStatementResult): boolean {
  return Boolean(statement.result) || Boolean(statement.error);
}

// The command tag without its counts ("INSERT 0 3" → "INSERT"), else the
// statement's class.
export function commandWord(statement: DsqlStatementResult): string {
  const words = (statement.commandTag ?? "").split(/\s+/).filter((word) => word !== "" && !/^\d+$/.test(word));
  return words.length > 0 ? words.join(" ") : statement.span.kind.toUpperCase();
}

export function rowText(statement: DsqlStatementResult): string {
  if (statement.result) return plural(statement.result.rowCount, "row", "rows");
  if (typeof statement.rowsAffected === "number") return `${plural(statement.rowsAffected, "row", "rows")} affected`;
  return "";
}

// The parts of a statement's results tab: its number, its command word (or
// "Error") and its row text (or the SQLSTATE of the error).
export function tabLabelParts(statement: DsqlStatementResult): string[] {
  const failedOnly = Boolean(statement.error) && !statement.result;
  const word = failedOnly ? "Error" : commandWord(statement);
  const tail = failedOnly ? (statement.error?.sqlState ?? "") : rowText(statement);
  return [String(statement.span.index + 1), word, tail].filter((part) => part !== "");
}

const isWarning = (statement: DsqlStatementResult) => statement.notices.some((n) => n.severity.toUpperCase() === "WARNING");

// The Messages badge: the run's own errors and every statement worth a look.
export function messageCount(state: Pick<DsqlTabState, "run" | "runError">): number {
  let total = state.runError ? 1 : 0;
  if (state.run?.error) total += 1;
  for (const statement of state.run?.statements ?? []) {
    if (statement.error || statement.state === "failed" || statement.state === "cancelled" || isWarning(statement)) total += 1;
  }
  return total;
}

// Whether Messages has something to show: what its badge counts, or any
// notice at all (a DO's progress NOTICEs, DROP … IF EXISTS's "skipping").
export function hasMessages(state: Pick<DsqlTabState, "run" | "runError">): boolean {
  return messageCount(state) > 0 || (state.run?.statements ?? []).some((s) => s.notices.length > 0 || (s.noticesOmitted?.count ?? 0) > 0);
}

// One line of the Messages list: a statement, one of its notices, the notices
// it raised that were not kept, or its error explanation.
export type MessageRow =
  | { kind: "statement"; statement: DsqlStatementResult }
  | { kind: "notice"; statement: DsqlStatementResult; notice: DsqlNotice; position: number }
  | { kind: "omitted"; statement: DsqlStatementResult; count: number; first: number; last: number }
  | { kind: "error"; statement: DsqlStatementResult };

// The Messages list's lines in order. With `report` every statement with its
// notices (the ones not kept said where they were) and its error; otherwise
// only the statements that are neither pending nor running.
export function messageRows(statements: readonly DsqlStatementResult[], report: boolean): MessageRow[] {
  const rows: MessageRow[] = [];
  for (const statement of statements) {
    if (!report && (statement.state === "pending" || statement.state === "running")) continue;
    rows.push({ kind: "statement", statement });
    if (!report) continue;
    const omitted = statement.noticesOmitted;
    const gapAt = omitted && omitted.count > 0 ? Math.min(omitted.after, statement.notices.length) : -1;
    statement.notices.forEach((notice, position) => {
      if (position === gapAt && omitted)
        rows.push({ kind: "omitted", statement, count: omitted.count, first: gapAt, last: statement.notices.length - gapAt });
      rows.push({ kind: "notice", statement, notice, position });
    });
    if (omitted && omitted.count > 0 && gapAt === statement.notices.length)
      rows.push({ kind: "omitted", statement, count: omitted.count, first: gapAt, last: 0 });
    if (statement.error) rows.push({ kind: "error", statement });
  }
  return rows;
}

export function messageRowKey(row: MessageRow): string {
  const index = row.statement.span.index;
  return row.kind === "notice" ? `${index}:notice:${row.position}` : `${index}:${row.kind}`;
}

// "2,000 more notices were not kept: the first 500 and the last 500 are shown."
export function omittedText(row: Extract<MessageRow, { kind: "omitted" }>): string {
  const kept = row.last > 0 ? `the first ${formatCount(row.first)} and the last ${formatCount(row.last)} are shown` : `the first ${formatCount(row.first)} are shown`;
  return `${plural(row.count, "more notice was", "more notices were")} not kept: ${kept}.`;
}

export function defaultSelection(statements: readonly DsqlStatementResult[]): string {
  const failed = statements.find((s) => s.error);
  if (failed) return statementKey(failed.span.index);
  const withResult = statements.find((s) => s.result);
  return withResult ? statementKey(withResult.span.index) : MESSAGES;
}

// The results tab to show: the chosen one while it still exists, else the default.
export function selectedKey(state: Pick<DsqlTabState, "run" | "runError" | "selectedResult">): string {
  const statements = state.run?.statements ?? [];
  const chosen = state.selectedResult;
  if (chosen === MESSAGES && hasMessages(state)) return MESSAGES;
  if (chosen?.startsWith("statement-")) {
    const index = Number(chosen.slice("statement-".length));
    if (statements.some((s) => s.span.index === index && hasResultsTab(s))) return chosen;
  }
  return defaultSelection(statements);
}

export function selectedStatement(state: Pick<DsqlTabState, "run" | "runError" | "selectedResult">): DsqlStatementResult | null {
  const key = selectedKey(state);
  if (!key.startsWith("statement-")) return null;
  const index = Number(key.slice("statement-".length));
  return state.run?.statements.find((s) => s.span.index === index) ?? null;
}

// The summary beside the tabs, as its parts (shown joined by " · ").
export function summaryParts(state: DsqlTabState, statement: DsqlStatementResult | null): string[] {
  const result = statement?.result;
  if (statement && result) {
    const shown = state.sortedResults[statement.span.index]?.summary ?? result;
    const parts = [result.complete ? `${formatCount(shown.rowCount)} rows` : `${formatCount(shown.rowCount)} rows so far`];
    if (result.complete && typeof statement.elapsedMs === "number") parts.push(elapsedText(statement.elapsedMs));
    if (state.sortingStatement === statement.span.index) parts.push("sorting…");
    return parts;
  }
  const run = state.run;
  if (!run) return state.starting ? ["Starting…"] : [];
  if (run.state === "running") return ["Running…"];
  const of = (wanted: DsqlStatementResult["state"]) => run.statements.filter((s) => s.state === wanted).length;
  const parts = [plural(run.statements.length, "statement", "statements")];
  const failed = of("failed");
  const notRun = of("notRun");
  const cancelled = of("cancelled");
  if (failed) parts.push(`${formatCount(failed)} failed`);
  if (notRun) parts.push(`${formatCount(notRun)} not run`);
  if (cancelled) parts.push(`${formatCount(cancelled)} cancelled`);
  return parts;
}

export function spanText(span: DsqlStatementSpan): string {
  return span.startLine === span.endLine
    ? `${span.kind} · line ${span.startLine}`
    : `${span.kind} · lines ${span.startLine}–${span.endLine}`;
}

export function outcomeParts(statement: DsqlStatementResult): string[] {
  const parts: string[] = [];
  const stateWord = { failed: "failed", cancelled: "cancelled", notRun: "not run" }[statement.state as string];
  parts.push(stateWord ?? rowText(statement));
  const commit = statement.commitStatus;
  if (commit) parts.push({ committed: "committed", rolledBack: "rolled back", unknown: "outcome unknown" }[commit]);
  if (statement.state !== "notRun" && typeof statement.elapsedMs === "number") parts.push(elapsedText(statement.elapsedMs));
  return parts.filter((part) => part !== "");
}

export function noticeText(notice: DsqlStatementResult["notices"][number]): string {
  return [`${notice.severity}:`, notice.message, notice.detail ?? "", notice.hint ?? ""].filter((p) => p !== "").join(" ");
}

export interface JobLine {
  busy: boolean;
  text: string;
  details: string | null;
  advice: string | null;
  tone: "info" | "success" | "error" | "warning";
}

// The line of an asynchronous index build; the polled status wins over the
// one the statement reported.
export function jobLine(job: DsqlJobStatus): JobLine {
  const object = job.objectName?.trim() || "the index";
  const drop = `Drop it before creating it again: DROP INDEX ${object};`;
  switch (job.state) {
    case "submitted":
    case "processing":
      return { busy: true, text: `Building ${object}… job ${job.jobId}`, details: null, advice: null, tone: "info" };
    case "completed":
      return { busy: false, text: `Built ${object} · job ${job.jobId}`, details: null, advice: null, tone: "success" };
    case "failed":
      return {
        busy: false,
        text: `Building ${object} failed · job ${job.jobId}`,
        details: job.details ?? null,
        advice: `The failed index keeps its name and queries don't use it. ${drop}`,
        tone: "error",
      };
    default: {
      const validity =
        job.indexValid === true
          ? `${object} is valid.`
          : job.indexValid === false
            ? `${object} is invalid: queries don't use it. ${drop}`
            : null;
      return {
        busy: false,
        text: `Outcome unknown · job ${job.jobId}`,
        details: "DSQL removed the job's record before Corvabel saw it finish.",
        advice: validity,
        tone: "warning",
      };
    }
  }
}

export function exportFileName(statementIndex: number, format: "csv" | "json", now: Date): string {
  return `dsql_statement_${statementIndex + 1}_${now.toISOString().replace(/[:.]/g, "-")}.${format}`;
}
