import type { IpcClient } from "../lib/ipc/client";
import type { Request } from "../lib/ipc/contract";

// The table jobs' commands, as the panels and dialogs use them.
export function jobCommands(ipc: IpcClient) {
  return {
    startTruncate: (tableArn: string, profileName: string) => ipc.invoke("start_truncate_table", { tableArn, profileName }),
    cancelTruncate: (jobId: string) => ipc.invoke("cancel_truncate_table", { jobId }),
    latestTruncate: (tableArn: string) => ipc.invoke("get_latest_table_truncate", { tableArn }),

    startExport: (profileName: string, tableArn: string, options: { scanLimit: number; outputFormat: string; segments?: number }) =>
      ipc.invoke("start_full_table_export", { profileName, tableArn, options }),
    cancelExport: (jobId: string) => ipc.invoke("cancel_full_table_export", { jobId }),
    acknowledgeExport: (jobId: string) => ipc.invoke("acknowledge_full_table_export", { jobId }),
    latestExport: (tableArn: string) => ipc.invoke("get_latest_table_export", { tableArn }),
    snapshot: (snapshotId: string) => ipc.invoke("get_table_snapshot", { sourceType: "dynamo-snapshot", snapshotId }),

    // With an id, cancelPreflight abandons the check (closing the dialog does).
    preflightImport: (request: Request, preflightId?: string) => ipc.invoke("preflight_table_import", { request, preflightId }),
    cancelPreflight: (preflightId: string) => ipc.invoke("cancel_table_import_preflight", { preflightId }),
    startImport: (request: Request) => ipc.invoke("start_table_import", { request }),
    cancelImport: (jobId: string) => ipc.invoke("cancel_table_import", { jobId }),
    acknowledgeImport: (jobId: string) => ipc.invoke("acknowledge_table_import", { jobId }),
    latestImport: (tableArn: string) => ipc.invoke("get_latest_table_import", { tableArn }),
  };
}

export type JobCommands = ReturnType<typeof jobCommands>;
