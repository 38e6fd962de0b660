import type { IpcClient } from "../lib/ipc/client";
import type {
  AthenaQueryPhase,
  CancelAthenaQueryRequest,
  ExportAthenaQueryResultArgs,
  GetAthenaQueryStatusRequest,
  StartAthenaQueryRequest,
  StoredAthenaTable,
} from "../lib/ipc/types/athena";

// A poll answering one of these is the last one; later polls answer it again.
export function isTerminalPhase(phase: AthenaQueryPhase): boolean {
  return phase === "succeeded" || phase === "failed" || phase === "cancelled";
}

// The editor's limits and ids beside the SQL of one start.
export interface StartOptions {
  maxRows: number;
  workgroup?: string | null;
  outputLocation?: string | null;
  tabId?: string | null;
  flowId?: string | null;
}

// The start request for a query against a stored table: the table's own
// profile, region, account, catalogue, database and name, so the back end's
// check against the store passes for the table as listed. The SQL goes as
// the user wrote it; a blank output location or workgroup is left out.
export function startRequestFor(table: StoredAthenaTable, sql: string, options: StartOptions): StartAthenaQueryRequest {
  const blankToNull = (text: string | null | undefined) => (text && text.trim() !== "" ? text : null);
  return {
    profileName: table.profile,
    region: table.region,
    accountId: table.accountId,
    catalogName: table.catalogName,
    databaseName: table.databaseName,
    tableName: table.name,
    tableId: table.id,
    sql,
    maxRows: Math.max(0, Math.floor(options.maxRows)),
    workgroup: blankToNull(options.workgroup),
    outputLocation: blankToNull(options.outputLocation),
    tabId: options.tabId ?? null,
    flowId: options.flowId ?? null,
  };
}

// The Athena editor's commands. A refusal rejects with the back end's
// message text.
export function athenaCommands(ipc: IpcClient) {
  return {
    startQuery: (request: StartAthenaQueryRequest) => ipc.invoke("start_athena_query", { request }),
    listTableColumns: (tableId: string) => ipc.invoke("list_athena_table_columns", { tableId }),
    getQueryStatus: (request: GetAthenaQueryStatusRequest) => ipc.invoke("get_athena_query_status", { request }),
    cancelQuery: (request: CancelAthenaQueryRequest) => ipc.invoke("cancel_athena_query", { request }),
    // The result file is deleted and the query forgotten: call it when the tab is done with the rows.
    ackQueryResult: (queryExecutionId: string, arrowIpcPath: string) =>
      ipc.invoke("ack_athena_query_result", { queryExecutionId, arrowIpcPath }),
    // Answers the path of the file written into Downloads.
    exportQueryResult: (args: ExportAthenaQueryResultArgs) => ipc.invoke("export_athena_query_result", args),
  };
}
