// The records the activity list is built from: AWS call records (events
// "aws-call-started", "aws-call-finished", "aws-call-failed") and operation
// log lines (event "backend-log"), and the rows the merge makes of them.
// Numbers a double cannot hold arrive as LosslessNumber (the IPC client reads
// every payload losslessly) and are kept as they are.

export type CallPhase = "queued" | "running" | "succeeded" | "failed" | "skipped" | "cancelled";

export interface AwsErrorRecord {
  message?: string | null;
  userMessage?: string | null;
  service?: string | null;
  operation?: string | null;
  awsErrorCode?: string | null;
  awsRequestId?: string | null;
  httpStatus?: unknown;
  sourceService?: string | null;
  sourceOperation?: string | null;
  failureKind?: string | null;
  [field: string]: unknown;
}

export interface AwsCallRecord {
  callId: string;
  parentId?: string | null;
  flowId?: string | null;
  tabId?: string | null;
  service?: string | null;
  operation?: string | null;
  profile?: string | null;
  region?: string | null;
  resource?: string | null;
  phase?: CallPhase | string | null;
  startedAt?: string | null;
  finishedAt?: string | null;
  durationMs?: unknown;
  attemptCount?: unknown;
  error?: AwsErrorRecord | null;
  resultSummary?: unknown;
  requestSummary?: unknown;
  [field: string]: unknown;
}

export interface LogTimestamp {
  secs_since_epoch: unknown;
  nanos_since_epoch: unknown;
}

export interface LogGroup {
  type: string;
  arn?: string;
  sourceType?: string;
  sourceId?: string;
  tableArn?: string | null;
  tableName?: string | null;
  database?: string | null;
  engine?: string | null;
  schema?: string | null;
  profile?: string;
  [field: string]: unknown;
}

export interface LogError {
  message?: string | null;
  error_type?: string | null;
  aws_error_type?: string | null;
  [field: string]: unknown;
}

export interface LogDetails {
  type: string;
  params?: unknown;
  indexName?: string | null;
  filterExpression?: unknown;
  itemsCount?: unknown;
  scannedCount?: unknown;
  consumedCapacity?: { capacityUnits?: unknown; [field: string]: unknown } | null;
  lastEvaluatedKey?: unknown;
  sql?: string | null;
  rowCount?: unknown;
  limit?: unknown;
  truncated?: boolean | null;
  statements?: unknown;
  error?: LogError | null;
  [field: string]: unknown;
}

export interface LogLine {
  id: string;
  timestamp: LogTimestamp;
  level: string;
  group: LogGroup;
  operationType: string;
  details: LogDetails;
  durationMs?: unknown;
  requestId?: string | null;
  [field: string]: unknown;
}

export type GroupFilter = { type: "table"; arn: string } | { type: "sql"; sourceType: string; sourceId: string };

export type ScopeMode = "default" | "active-tab-only";

export interface Aggregate {
  pageCount: number;
  totalItems: number;
  totalScanned: number;
  totalDurationMs: number;
  hasMorePages: boolean;
  failedCount: number;
}

interface RowBase {
  id: string;
  timeMs: number;
  searchText: string;
}

export interface OperationLogRow extends RowBase {
  kind: "operationLog";
  log: LogLine;
}

export interface AwsCallRow extends RowBase {
  kind: "awsCall";
  call: AwsCallRecord;
}

export interface MergedRow extends RowBase {
  kind: "mergedTableOperation";
  log: LogLine;
  call: AwsCallRecord;
}

export interface GroupedRow extends RowBase {
  kind: "groupedTableOperation";
  log: LogLine;
  call: AwsCallRecord;
  children: MergedRow[];
  aggregate: Aggregate;
}

export type ActivityRow = OperationLogRow | AwsCallRow | MergedRow | GroupedRow;
