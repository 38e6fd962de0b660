import type { IpcClient } from "../lib/ipc/client";
import { requestGroup } from "../lib/ipc/commandGroup";
import type { Request } from "../lib/ipc/contract";
import type {
  DsqlJobStatus,
  DsqlResultSummary,
  DsqlResultWindow,
  DsqlRunStatus,
  DsqlRunTarget,
  DsqlRunTargetRequest,
  DsqlSessionStatus,
  DsqlSortKey,
} from "../lib/ipc/types/dsql";

// The DSQL commands, one method each; every argument goes under "request".
export function dsqlCommands(ipc: IpcClient) {
  return {
    ...requestGroup(ipc, {
      addClusterManual: "add_dsql_cluster_manual",
      refreshCluster: "refresh_dsql_cluster",
      resolvePrivateLink: "resolve_dsql_privatelink",
      getClusterNetwork: "get_dsql_cluster_network",
      saveClusterNetwork: "save_dsql_cluster_network",
      importCa: "import_dsql_ca",
      saveConnection: "save_dsql_connection",
      deleteConnection: "delete_dsql_connection",
      describeTable: "describe_dsql_table",
      storedTableDescription: "get_stored_dsql_table_description",
      getJobStatus: "get_dsql_job_status",
      openSession: "open_dsql_session",
      getSessionStatus: "get_dsql_session_status",
      acknowledgeSessionNotices: "ack_dsql_session_notices",
      closeSession: "close_dsql_session",
      runTarget: "get_dsql_run_target",
      runScript: "run_dsql_script",
      getRunStatus: "get_dsql_run_status",
      cancelRun: "cancel_dsql_run",
      readResultWindow: "read_dsql_result_window",
      sortResult: "sort_dsql_result",
      ackResult: "ack_dsql_result",
      exportResult: "export_dsql_result",
      fetchTablePage: "fetch_dsql_table_page",
      previewTableChanges: "preview_dsql_table_changes",
      applyTableChanges: "apply_dsql_table_changes",
    }),
    testConnection: (request: Request, onStage: (message: unknown) => void) => {
      const channel = ipc.createChannel();
      channel.onmessage = onStage;
      return ipc.invoke("test_dsql_connection", { request, onStage: channel });
    },
    loadCatalog: (connectionId: string, refresh = false) =>
      ipc.invoke("load_dsql_catalog", { request: { connectionId, refresh } }),
  };
}

// The session, run and result commands with the payload types they answer
// (the back end's replies, read as sent).
export interface DsqlRunCommands {
  openSession(request: { tabId: string; connectionId: string }): Promise<DsqlSessionStatus>;
  getSessionStatus(request: { tabId: string }): Promise<DsqlSessionStatus | null>;
  acknowledgeSessionNotices(request: { tabId: string }): Promise<DsqlSessionStatus | null>;
  closeSession(request: { tabId: string }): Promise<unknown>;
  runScript(request: { tabId: string; connectionId: string; target: DsqlRunTargetRequest }): Promise<DsqlRunStatus>;
  getRunStatus(request: { runId: string }): Promise<DsqlRunStatus | null>;
  cancelRun(request: { tabId: string }): Promise<DsqlSessionStatus | null>;
  sortResult(request: { resultId: string; sort: DsqlSortKey[] }): Promise<DsqlResultSummary>;
  ackResult(request: { resultId: string }): Promise<unknown>;
  getJobStatus(request: { connectionId: string; jobId: string }): Promise<DsqlJobStatus>;
  runTarget(request: DsqlRunTargetRequest): Promise<DsqlRunTarget>;
  readResultWindow(request: { resultId: string; offset: number; limit: number }): Promise<DsqlResultWindow>;
  exportResult(request: { resultId: string; format: "csv" | "json"; filename: string }): Promise<string>;
}

export function dsqlRunCommands(ipc: IpcClient): DsqlRunCommands {
  return dsqlCommands(ipc) as unknown as DsqlRunCommands;
}
