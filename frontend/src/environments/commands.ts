import type { IpcClient } from "../lib/ipc/client";
import type { AppEnvironment, AppEnvVarState } from "./model";

// The environment commands. The global ones and those of older collections
// take top-level keys; the request-document ones take their argument under
// "request".
export function environmentCommands(ipc: IpcClient) {
  return {
    addGlobal: (environment: AppEnvironment) => ipc.invoke("add_global_environment_command", { environment }),
    updateGlobal: (envName: string, variables: AppEnvVarState[]) =>
      ipc.invoke("update_global_environment_command", { envName, variables }),
    deleteGlobal: (envName: string) => ipc.invoke("delete_global_environment_command", { envName }),
    updateOlderCollection: (folderPath: string, environmentName: string, variables: AppEnvVarState[]) =>
      ipc.invoke("update_collection_environment_command", { folderPath, environmentName, variables }),
    deleteOlderCollection: (folderPath: string, environmentName: string) =>
      ipc.invoke("delete_collection_environment_command", { folderPath, environmentName }),
    load: (path: string) => ipc.invoke("wexl_environments", { request: { path } }),
    save: (path: string, name: string, variables: AppEnvVarState[]) =>
      ipc.invoke("wexl_save_environment", { request: { path, name, variables } }),
    delete: (path: string, name: string) => ipc.invoke("wexl_delete_environment", { request: { path, name } }),
    // Where secret values are kept (the keyring, or the private data folder), as a short text.
    secretStorage: () => ipc.invoke("environment_secret_storage"),
  };
}

export type EnvironmentCommands = ReturnType<typeof environmentCommands>;
