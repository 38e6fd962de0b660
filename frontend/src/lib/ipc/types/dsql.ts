// The DSQL payloads the console and the table view read, as the back end
// sends them. Script positions (cursor, selection, ranges, error positions)
// are offsets in UTF-16 code units of the script text, which is also how
// JavaScript strings count.

export type DsqlSessionState =
  | "connecting"
  | "idle"
  | "running"
  | "inTransaction"
  | "failedTransaction"
  | "renewing"
  | "closed";

export type DsqlSessionNoticeKind =
  | "unknownOutcome"
  | "transactionRolledBack"
  | "preparedStatementsLost"
  | "connectionDeleted"
  | "connectionChanged"
  | "settingsNotRestored"
  | "sessionReplaced"
  | "statementNotStopped"
  | "temporaryTablesLost";

export interface DsqlSessionNotice {
  kind: DsqlSessionNoticeKind;
  message: string;
  at?: string;
}

export interface DsqlSessionStatus {
  tabId: string;
  connectionId: string;
  state: DsqlSessionState;
  runId?: string | null;
  transactionStartedAt?: string | null;
  notices: DsqlSessionNotice[];
}

export type DsqlErrorKind =
  | "conflict"
  | "unknownOutcome"
  | "limit"
  | "failedTransaction"
  | "database"
  | "authentication"
  | "credentials"
  | "transport"
  | "tls"
  | "copyFromStdinBlocked"
  | "cancelled"
  | "sessionClosed"
  | "internal";

export interface DsqlStatementError {
  kind: DsqlErrorKind | string;
  message: string;
  sqlState?: string | null;
  detail?: string | null;
  hint?: string | null;
  where?: string | null;
  guidance?: string | null;
  scriptPosition?: number | null;
}

export interface DsqlTextRange {
  start: number;
  end: number;
}

export interface DsqlStatementSpan {
  index: number;
  kind: string;
  range: DsqlTextRange;
  startLine: number;
  endLine: number;
}

export interface DsqlResultColumn {
  name: string;
  typeName: string;
  annotation?: string | null;
}

export interface DsqlResultSummary {
  resultId: string;
  columns: DsqlResultColumn[];
  rowCount: number;
  complete: boolean;
  sortable: boolean;
}

export type DsqlJobState = "submitted" | "processing" | "completed" | "failed" | "unknown";

export interface DsqlJobStatus {
  jobId: string;
  objectName?: string | null;
  state: DsqlJobState;
  details?: string | null;
  indexValid?: boolean | null;
  updatedAt?: string;
}

export interface DsqlNotice {
  severity: string;
  message: string;
  detail?: string | null;
  hint?: string | null;
}

export interface DsqlOmittedNotices {
  after: number;
  count: number;
}

export type DsqlStatementState = "pending" | "running" | "succeeded" | "failed" | "cancelled" | "notRun";
export type DsqlCommitStatus = "committed" | "rolledBack" | "unknown";

export interface DsqlStatementResult {
  span: DsqlStatementSpan;
  state: DsqlStatementState;
  commandTag?: string | null;
  rowsAffected?: number | null;
  elapsedMs?: number | null;
  notices: DsqlNotice[];
  // Set when the statement raised more notices than a run keeps: `count`
  // of them were only counted; they came after the first `after` notices
  // of `notices` (those after them are the statement's last).
  noticesOmitted?: DsqlOmittedNotices | null;
  // In a partial update: `notices` starts at this position, the window
  // keeping the notices it holds before it.
  noticesFrom?: number | null;
  commitStatus?: DsqlCommitStatus | null;
  result?: DsqlResultSummary | null;
  error?: DsqlStatementError | null;
  job?: DsqlJobStatus | null;
}

export type DsqlRunState = "running" | "completed" | "failed" | "cancelled";

export interface DsqlRunStatus {
  tabId: string;
  runId: string;
  state: DsqlRunState;
  startedAt: string;
  finishedAt?: string | null;
  statements: DsqlStatementResult[];
  error?: DsqlStatementError | null;
}

// What a run covers: "Run current" from the cursor or the selection, or the
// whole script; `rowLimit` null sends queries as written.
export interface DsqlRunTargetRequest {
  script: string;
  cursor: number;
  selection: DsqlTextRange | null;
  runAll: boolean;
  rowLimit: number | null;
}

export interface DsqlRunTarget {
  statements: DsqlStatementSpan[];
  description: string;
  fromSelection: boolean;
}

export interface DsqlResultWindow {
  rows: Array<Array<string | null>>;
}

export interface DsqlSortKey {
  columnIndex: number;
  descending: boolean;
  nullsFirst: boolean;
}

export function isTerminalJob(job: DsqlJobStatus): boolean {
  return job.state === "completed" || job.state === "failed" || job.state === "unknown";
}
