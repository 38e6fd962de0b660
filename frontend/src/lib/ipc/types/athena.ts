// The Athena editor's payloads, as the back end reads and writes them.

// A stored Athena table as the application state lists it (the fields the
// editor reads).
export interface StoredAthenaTable {
  id: string;
  profile: string;
  accountId: string;
  region: string;
  catalogName: string;
  databaseName: string;
  name: string;
}

export interface StartAthenaQueryRequest {
  profileName: string;
  region: string;
  accountId: string;
  catalogName: string;
  databaseName: string;
  tableName: string;
  tableId: string;
  sql: string;
  maxRows: number;
  workgroup?: string | null;
  outputLocation?: string | null;
  clientRequestToken?: string | null;
  tabId?: string | null;
  flowId?: string | null;
}

// The answer of a start: Athena accepted the query; it is always "queued".
export interface StartAthenaQueryResponse {
  queryExecutionId: string;
  state: "queued";
  startedAt: string;
}

// One column of a stored table: its columns first, then its partition keys.
export interface AthenaTableColumn {
  name: string;
  dataType: string;
}

// One status poll; the front end polls until the phase is terminal.
export interface GetAthenaQueryStatusRequest {
  profileName: string;
  region: string;
  queryExecutionId: string;
  maxRows: number;
  tabId?: string | null;
  flowId?: string | null;
}

export interface CancelAthenaQueryRequest {
  profileName: string;
  region: string;
  queryExecutionId: string;
  tabId?: string | null;
  flowId?: string | null;
}

export type AthenaQueryPhase = "queued" | "running" | "cancelling" | "succeeded" | "failed" | "cancelled";

// The rows of a succeeded query, in an Arrow IPC stream file at arrowIpcPath.
export interface AthenaQueryResult {
  columns: string[];
  rowCount: number;
  truncated: boolean;
  elapsedMs: number;
  queryExecutionId: string;
  bytesScanned: number | null;
  statementType: string | null;
  updateCount: number | null;
  outputLocationRedacted: string | null;
  arrowIpcPath: string;
}

export interface AthenaQueryStatus {
  state: AthenaQueryPhase;
  athenaState: string | null;
  queryExecutionId: string;
  elapsedMs: number;
  bytesScanned: number | null;
  statementType: string | null;
  stateChangeReason: string | null;
  error: string | null;
  result: AthenaQueryResult | null;
}

export interface ExportAthenaQueryResultArgs {
  queryExecutionId: string;
  arrowIpcPath: string;
  format: "csv" | "json";
  filename: string;
  rowIndices?: number[] | null;
  pretty?: boolean | null;
}
