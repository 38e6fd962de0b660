import type { IpcClient } from "../lib/ipc/client";
import { requestGroup } from "../lib/ipc/commandGroup";

// The request-document commands, one method each; every argument goes under
// "request".
export function wexlCommands(ipc: IpcClient) {
  return {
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
    // The folder new collections go into by default (older command, top level).
    requestsBasePath: () => ipc.invoke("get_requests_base_path_command"),
    execute: (preparationId: string, acknowledged: boolean) =>
      ipc.invoke("wexl_execute", { request: { preparationId, acknowledged } }),
    cancel: (runId: string, operationOnly = false) =>
      ipc.invoke("wexl_cancel", { request: { runId, operationOnly } }),
  };
}
