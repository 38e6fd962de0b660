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
