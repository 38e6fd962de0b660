// What an apply of staged changes answered, in plain words, and when the
// review dialog lets the user apply (again).
import { plural } from "./staged";

export interface DsqlApplyError {
  sqlState?: string | null;
  message: string;
  detail?: string | null;
  hint?: string | null;
  guidance?: string | null;
}

export interface DsqlApplyResult {
  applied: boolean;
  ownedTransaction: boolean;
  statementsRun: number;
  rolledBack: boolean;
  failedStatementIndex?: number | null;
  failedStep?: "begin" | "statement" | "commit" | null;
  commitStatus?: "committed" | "rolledBack" | "unknown" | null;
  rowCountMismatch?: { expected: number; actual: number } | null;
  error?: DsqlApplyError | null;
}

export interface ApplyExplanation {
  kind: "applied" | "appliedInTransaction" | "unknown" | "rowCount" | "stoppedInTransaction" | "failed";
  tone: "ok" | "warning" | "error";
  title: string;
  body: string;
  allowApplyAgain: boolean;
  reload: boolean;
}

const statements = (n: number) => plural(n, "statement");

// The first explanation that applies; n is the number of statements in the preview.
export function explainApply(result: DsqlApplyResult, n: number): ApplyExplanation {
  const r = (result.failedStatementIndex ?? result.statementsRun) + 1;
  if (result.applied && result.ownedTransaction)
    return {
      kind: "applied",
      tone: "ok",
      title: "Applied",
      body: `Corvabel committed the ${statements(result.statementsRun)}.`,
      allowApplyAgain: true,
      reload: true,
    };
  if (result.applied)
    return {
      kind: "appliedInTransaction",
      tone: "ok",
      title: "Applied in your open transaction",
      body: `The ${statements(result.statementsRun)} ran inside your open transaction and stay uncommitted until you run COMMIT.`,
      allowApplyAgain: true,
      reload: true,
    };
  if (result.commitStatus === "unknown" || (!result.commitStatus && result.ownedTransaction))
    return {
      kind: "unknown",
      tone: "warning",
      title: "Outcome unknown: the changes may have been saved",
      body:
        "Corvabel couldn't confirm whether its transaction committed. Applying again could apply the changes twice, and rows whose key comes from a default would be inserted again. The rows are reloading: check them before applying again.",
      allowApplyAgain: false,
      reload: true,
    };
  const mismatch = result.rowCountMismatch;
  if (mismatch) {
    const sentence = `Statement ${r} of ${n} changed ${plural(mismatch.actual, "row")} instead of ${mismatch.expected.toLocaleString("en-US")}`;
    const reason =
      mismatch.actual === 0
        ? "The row was changed or deleted since it was loaded (or its key changed)."
        : "Its key matched more than one row: the key columns may no longer be unique.";
    if (!result.ownedTransaction) {
      const ran =
        r - 1 === 0
          ? "It ran inside your open transaction and is not committed."
          : `It and the ${statements(r - 1)} before it ran inside your open transaction and are not committed.`;
      return {
        kind: "rowCount",
        tone: "error",
        title: "Stopped in your open transaction",
        body: `${sentence}, so Corvabel stopped. ${ran} Your transaction stays open for you to decide. ${reason} The rows are reloading.`,
        allowApplyAgain: true,
        reload: true,
      };
    }
    const first = result.rolledBack ? `${sentence}, so Corvabel rolled back. Nothing was applied.` : `${sentence}. Nothing was committed.`;
    return {
      kind: "rowCount",
      tone: "error",
      title: "A statement changed the wrong number of rows",
      body: `${first} ${reason} The rows are reloading.`,
      allowApplyAgain: true,
      reload: true,
    };
  }
  if (!result.ownedTransaction) {
    const before =
      result.statementsRun === 0
        ? "Nothing ran before it."
        : `The ${statements(result.statementsRun)} before it ran inside your open transaction and are not committed.`;
    return {
      kind: "stoppedInTransaction",
      tone: "error",
      title: "Stopped in your open transaction",
      body: `Stopped at statement ${r} of ${n}. ${before} Your transaction stays open for you to decide.`,
      allowApplyAgain: false,
      reload: false,
    };
  }
  if (result.failedStep === "begin")
    return failed("BEGIN failed", "Corvabel couldn't start a transaction. Nothing ran.");
  if (result.failedStep === "commit") {
    const ran = n === 1 ? "The statement ran" : `All ${n} statements ran`;
    return failed("COMMIT failed", `${ran}, but COMMIT failed, so DSQL rolled the transaction back. Nothing was applied.`);
  }
  return failed(
    "Statement failed",
    result.rolledBack ? `Statement ${r} failed, so Corvabel rolled back. Nothing was applied.` : `Statement ${r} failed. Nothing was committed.`,
  );
}

function failed(title: string, body: string): ApplyExplanation {
  return { kind: "failed", tone: "error", title, body, allowApplyAgain: true, reload: false };
}

// ---- the review dialog's gate ----

export interface ApplyGateInput {
  previewReady: boolean;
  incompleteInserts: number;
  applying: boolean;
  // The explanation of this dialog's last apply, if any.
  last: ApplyExplanation | null;
  joinsOpenTransaction: boolean;
  changes: number;
  // When the last uncertain outcome was recorded, and when the first page was last fetched.
  outcomeUnknownAt: number | undefined;
  firstPageFetchedAt: number | undefined;
  // Staged changes the server's rows have overtaken.
  conflicts?: number;
}

export const rowsReloadedSince = (outcomeUnknownAt: number | undefined, fetchedAt: number | undefined) =>
  outcomeUnknownAt === undefined || (fetchedAt !== undefined && fetchedAt > outcomeUnknownAt);

export interface ApplyGate {
  // false: the dialog offers only "Close".
  offered: boolean;
  label: string;
  enabled: boolean;
}

// An uncertain outcome is never applied over automatically: "Apply again"
// stays disabled until the rows were fetched after it. Nor is a change the
// server's rows have overtaken: it would only be refused again.
export function applyGate(input: ApplyGateInput): ApplyGate {
  if (input.last && !input.last.allowApplyAgain) return { offered: false, label: "Close", enabled: true };
  const uncertain = input.outcomeUnknownAt !== undefined;
  const label = input.joinsOpenTransaction
    ? "Run in open transaction"
    : uncertain
      ? "Apply again"
      : `Apply ${plural(input.changes, "change")}`;
  const enabled =
    input.previewReady &&
    input.incompleteInserts === 0 &&
    !input.applying &&
    (input.conflicts ?? 0) === 0 &&
    rowsReloadedSince(input.outcomeUnknownAt, input.firstPageFetchedAt);
  return { offered: true, label, enabled };
}

export const TRANSACTION_ROW_LIMIT = 3000;

export function limitMeter(changes: number): { text: string; fraction: number } {
  return {
    text: `${changes.toLocaleString("en-US")} of 3,000 rows per DSQL transaction`,
    fraction: Math.min(1, changes / TRANSACTION_ROW_LIMIT),
  };
}

export function uncertainNote(rowsReloaded: boolean): { title: string; body: string } {
  return {
    title: "The last Apply's outcome is unknown",
    body: rowsReloaded
      ? "Its changes may have been saved. The rows have reloaded: check them before applying again. Applying again could apply the changes twice, and rows whose key comes from a default would be inserted again."
      : "Its changes may have been saved. Apply is available once the rows have reloaded, so you can check them first.",
  };
}

export function transactionAge(startedAt: string, now: number): string {
  const seconds = Math.max(0, Math.floor((now - Date.parse(startedAt)) / 1000));
  const m = Math.floor(seconds / 60);
  return m > 0 ? `${m} min ${seconds % 60} s` : `${seconds} s`;
}

export function transactionNote(joins: boolean, statementCount: number, age: string | null): string {
  if (!joins)
    return `Applies in a new transaction. Corvabel sends BEGIN, the ${statements(statementCount)}, then COMMIT. If any statement fails, Corvabel rolls back and nothing is applied.`;
  return `Joins your open transaction (open ${age ?? "0 s"} of DSQL's 5 min). The statements run inside it and stay uncommitted until you run COMMIT. If a statement fails, Corvabel stops and reports it; your transaction stays open for you to decide.`;
}

export function statementLabel(sql: string): string {
  const word = /^\s*(\w+)/.exec(sql)?.[1]?.toLowerCase();
  if (word === "update") return "Update";
  if (word === "insert") return "Insert";
  if (word === "delete") return "Delete";
  return "SQL";
}

export function applyToast(ownedTransaction: boolean, changes: number, schema: string, table: string): { title: string; description: string } {
  return ownedTransaction
    ? { title: `Applied ${plural(changes, "change")}`, description: `${schema}.${table}` }
    : { title: "Changes are in your open transaction", description: "They stay uncommitted until you run COMMIT." };
}
