import type { DsqlStatementError } from "../lib/ipc/types/dsql";

// A DSQL error told in plain words: what happened, what DSQL's rules mean
// for it, and whether running it again is a sensible next step.
export interface DsqlErrorExplanation {
  tone: "error" | "warning" | "muted";
  title: string;
  badges: string[];
  // The first badge is a SQLSTATE-like code, shown in a monospace face.
  codeBadge: boolean;
  body: string | null;
  lines: Array<{ label: "Detail" | "Hint"; text: string }>;
  runAgain: boolean;
}

export interface ExplainContext {
  // 0-based index of the statement and the number of statements of its run.
  statementIndex?: number | null;
  statementCount?: number | null;
  // The script the error position points into.
  script?: string | null;
}

const CONFLICTS: Record<string, { title: string; body: string }> = {
  OC000: {
    title: "Another transaction changed the same data",
    body:
      "DSQL uses optimistic concurrency: it checks for conflicts when a transaction commits. Another transaction committed " +
      "changes to rows this one read or wrote, so nothing from this transaction was saved. Run it again to retry.",
  },
  OC001: {
    title: "The schema changed while this ran",
    body:
      "DSQL uses optimistic concurrency. Another session changed a table, index or grant this statement used. Running " +
      "again refreshes this session's view of the schema.",
  },
};

interface LimitRule {
  test: (sqlState: string, message: string) => boolean;
  badge: string;
  body: string;
}

const LIMITS: LimitRule[] = [
  {
    test: (s, m) => s === "54000" && /age|300s|5 min|5min/i.test(m),
    badge: "DSQL limit · 5 min per transaction",
    body: "DSQL ended the transaction and rolled it back. The limit also applies to reads. Split the work into smaller transactions.",
  },
  {
    test: (_s, m) => /3000|3,000|rows? (modified|mutated|limit)/i.test(m),
    badge: "DSQL limit · 3,000 rows per transaction",
    body: "A transaction can change at most 3,000 rows, including foreign-key cascades. Split the change into smaller transactions.",
  },
  {
    test: (_s, m) => /10 ?MiB|size limit|transaction size/i.test(m),
    badge: "DSQL limit · 10 MiB per transaction",
    body: "A transaction can write at most 10 MiB. Split the change into smaller transactions.",
  },
  {
    test: (s) => s === "53400" || s === "53300",
    badge: "DSQL limit · connections",
    body: "The cluster's connection quota is shared with every client, including production apps. Try again shortly.",
  },
  {
    test: (s) => s === "54000",
    badge: "DSQL limit · 128 MiB query memory",
    body: "DSQL gives each query 128 MiB of memory. Narrow the query (fewer rows or columns), or split it.",
  },
];

const UNKNOWN_OUTCOME_BODY =
  "DSQL lost contact before confirming the write, so it may or may not have committed. Check the data before running it " +
  "again: running again could apply the change twice. Corvabel never retries this automatically.";
const FAILED_TRANSACTION_BODY =
  "An earlier error aborted this transaction. Run ROLLBACK before the next statement; until then, every statement fails.";
const COPY_BLOCKED_BODY =
  "This statement streams data from a local file, which the console can't provide, and would leave the session waiting. " +
  "COPY … TO STDOUT works and shows its output as a result.";
const CANCELLED_BODY =
  "The run was cancelled by closing the session. Server-side work may continue until DSQL's 5-minute transaction limit.";

const present = (text: string | null | undefined): text is string => typeof text === "string" && text !== "";

// The optimistic-concurrency code of an error, if it carries one: OC000 or
// OC001 as its SQLSTATE, or named in the message of a serialization failure.
export function conflictCode(error: DsqlStatementError): string | null {
  const sqlState = (error.sqlState ?? "").toUpperCase();
  if (sqlState === "OC000" || sqlState === "OC001") return sqlState;
  if (sqlState === "40001") {
    const message = error.message.toUpperCase();
    for (const code of ["OC000", "OC001"]) if (message.includes(code)) return code;
  }
  return null;
}

// 1-based line and column of a UTF-16 offset into `script`.
export function lineAndColumn(script: string, position: number): { line: number; column: number } {
  const at = Math.max(0, Math.min(Math.floor(position), script.length));
  const before = script.slice(0, at);
  const line = before.split("\n").length;
  return { line, column: at - (before.lastIndexOf("\n") + 1) + 1 };
}

export function explainDsqlError(error: DsqlStatementError, context: ExplainContext = {}): DsqlErrorExplanation {
  const sqlState = error.sqlState ?? "";
  const { statementIndex, statementCount, script } = context;
  const statementBadge =
    typeof statementIndex === "number" && typeof statementCount === "number"
      ? `Statement ${statementIndex + 1} of ${statementCount}`
      : null;
  const position =
    typeof error.scriptPosition === "number" && typeof script === "string" ? lineAndColumn(script, error.scriptPosition) : null;
  const lines: DsqlErrorExplanation["lines"] = [];
  if (present(error.detail)) lines.push({ label: "Detail", text: error.detail });
  if (present(error.hint)) lines.push({ label: "Hint", text: error.hint });
  const guidance = present(error.guidance) ? error.guidance : null;
  const explanation: DsqlErrorExplanation = {
    tone: "error",
    title: error.message,
    badges: [sqlState, statementBadge, position ? `Line ${position.line}, column ${position.column}` : null].filter(present),
    codeBadge: false,
    body: guidance,
    lines,
    runAgain: false,
  };

  const code = conflictCode(error) ?? (error.kind === "conflict" ? "OC000" : null);
  if (code) {
    const conflict = CONFLICTS[code]!;
    const codes = [...new Set([sqlState.toUpperCase(), code].filter(present))];
    Object.assign(explanation, {
      tone: "warning",
      title: conflict.title,
      body: conflict.body,
      badges: [...codes, statementBadge].filter(present),
      runAgain: true,
    });
  } else if (error.kind === "unknownOutcome") {
    Object.assign(explanation, {
      title: "Outcome unknown: the change may have been saved",
      badges: [sqlState, error.message, statementBadge].filter(present),
      body: UNKNOWN_OUTCOME_BODY,
    });
  } else if (error.kind === "limit") {
    const rule = LIMITS.find((limit) => limit.test(sqlState, error.message));
    Object.assign(explanation, {
      badges: [sqlState, rule?.badge, statementBadge].filter(present),
      body: guidance ?? rule?.body ?? null,
    });
  } else if (error.kind === "failedTransaction") {
    Object.assign(explanation, { tone: "warning", body: guidance ?? FAILED_TRANSACTION_BODY });
  } else if (error.kind === "copyFromStdinBlocked") {
    Object.assign(explanation, {
      tone: "muted",
      title: "COPY FROM STDIN can't run in the console",
      badges: ["Not sent"],
      body: COPY_BLOCKED_BODY,
    });
  } else if (error.kind === "cancelled") {
    Object.assign(explanation, { tone: "muted", body: guidance ?? CANCELLED_BODY });
  }
  explanation.codeBadge = /^[0-9A-Z]{5}$/.test(explanation.badges[0] ?? "");
  return explanation;
}

// The error's fields as "Copy details" puts them on the clipboard.
export function errorDetailsText(error: DsqlStatementError): string {
  const fields: Array<[string, string | number | null | undefined]> = [
    ["SQLSTATE", error.sqlState],
    ["Message", error.message],
    ["Detail", error.detail],
    ["Hint", error.hint],
    ["Where", error.where],
    ["Position", error.scriptPosition],
  ];
  return fields
    .filter(([, value]) => value !== null && value !== undefined && value !== "")
    .map(([label, value]) => `${label}: ${value}`)
    .join("\n");
}
