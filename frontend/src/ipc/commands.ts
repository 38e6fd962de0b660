import type { IpcClient } from "./client";

type Request = Record<string, unknown>;

function requestGroup<const T extends Record<string, string>>(ipc: IpcClient, names: T) {
  const group = {} as { [K in keyof T]: (request?: Request) => Promise<unknown> };
  for (const key of Object.keys(names) as Array<keyof T>) {
    const command = names[key] as string;
    group[key] = (request?: Request) =>
      request === undefined ? ipc.invoke(command) : ipc.invoke(command, { request });
  }
  return group;
}

// The feature groups whose commands take one argument under "request".
export function commandGroups(ipc: IpcClient) {
  return {
    discovery: {
      run: (request: Request, onEvent: (message: unknown) => void) => {
        const channel = ipc.createChannel();
        channel.onmessage = onEvent;
        return ipc.invoke("run_discovery", { request, onEvent: channel });
      },
      cancel: (runId: string) => ipc.invoke("cancel_discovery_run", { runId }),
    },
    wexl: {
      ...requestGroup(ipc, {
        parse: "wexl_parse",
        serialize: "wexl_serialize",
        load: "wexl_load",
        save: "wexl_save",
        legacyRequests: "wexl_legacy_requests",
        create: "wexl_create_collection",
        track: "wexl_track_collection",
        environments: "wexl_environments",
        saveEnvironment: "wexl_save_environment",
        deleteEnvironment: "wexl_delete_environment",
        migrate: "wexl_migrate",
        convertLegacyDraft: "wexl_convert_legacy_draft",
        renameOperation: "wexl_rename_operation",
        preview: "wexl_preview",
        prepare: "wexl_prepare",
        rename: "wexl_rename",
        delete: "wexl_delete",
      }),
      discover: () => ipc.invoke("wexl_discover"),
      execute: (preparationId: string, acknowledged: boolean) =>
        ipc.invoke("wexl_execute", { request: { preparationId, acknowledged } }),
      cancel: (runId: string, operationOnly = false) =>
        ipc.invoke("wexl_cancel", { request: { runId, operationOnly } }),
    },
    dsql: {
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
    },
  };
}
