// The snapshot commands as the snapshot screens use them. Failures arrive
// as plain message texts.
import type { IpcClient } from "../lib/ipc/client";

export const SNAPSHOT_SOURCE_TYPE = "dynamo-snapshot";

export interface SnapshotQueryArgs {
  snapshotId: string;
  sql: string;
  maxRows: number;
  // The tab the query runs for: cancelQuery of that tab stops it.
  tabId?: string;
  // How long it may run; 0 for no limit, absent for the back end's default.
  timeLimitMs?: number;
}

export function snapshotCommands(ipc: IpcClient, sourceType = SNAPSHOT_SOURCE_TYPE) {
  return {
    list: () => ipc.invoke("list_table_snapshots", { sourceType }),
    listDeleted: () => ipc.invoke("list_deleted_table_snapshots", { sourceType }),
    get: (snapshotId: string) => ipc.invoke("get_table_snapshot", { sourceType, snapshotId }),
    columns: (snapshotId: string) => ipc.invoke("list_table_snapshot_columns", { sourceType, snapshotId }),
    query: ({ snapshotId, sql, maxRows, tabId, timeLimitMs }: SnapshotQueryArgs) =>
      ipc.invoke("query_table_snapshot", {
        sourceType,
        snapshotId,
        sql,
        maxRows,
        ...(tabId !== undefined ? { tabId } : {}),
        ...(timeLimitMs !== undefined ? { timeLimitMs } : {}),
      }),
    // Stops the query running for the tab; answers whether one was.
    cancelQuery: (tabId: string) => ipc.invoke("cancel_table_snapshot_query", { tabId }),
    exportResult: (
      snapshotId: string,
      arrowIpcPath: string,
      format: "csv" | "json",
      filename: string,
      rowIndices: number[] | undefined,
      pretty: boolean,
    ) =>
      ipc.invoke("export_table_snapshot_query_result", {
        sourceType,
        snapshotId,
        arrowIpcPath,
        format,
        filename,
        ...(rowIndices && rowIndices.length > 0 ? { rowIndices } : {}),
        pretty,
      }),
    ack: (snapshotId: string, arrowIpcPath: string) => ipc.invoke("ack_table_snapshot_query_result", { sourceType, snapshotId, arrowIpcPath }),
    remove: (snapshotId: string, deleteFile: boolean) => ipc.invoke("delete_table_snapshot", { sourceType, snapshotId, deleteFile }),
    restore: (snapshotId: string) => ipc.invoke("restore_table_snapshot", { sourceType, snapshotId }),
  };
}

export type SnapshotCommands = ReturnType<typeof snapshotCommands>;
