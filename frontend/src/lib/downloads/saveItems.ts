import { toast, type ToastAction } from "../toast/toastStore";
import type { IpcClient } from "../ipc/client";
import { commandErrorMessage } from "../ipc/errors";
import { platformOperations } from "../ipc/platform";
import { downloadColumns, downloadFileName, downloadPayload, downloadRows } from "./downloads";

export interface SaveItemsRequest {
  format: "json" | "csv";
  rows: readonly Record<string, unknown>[];
  tableArn: string | undefined;
  // The attributes the user chose to show (none: all).
  visible: readonly string[];
  loadedColumns: readonly string[];
  // The row menu's selected rows, else the loaded page.
  source: "selection" | "page";
  now?: Date;
}

// Items as a JSON or CSV file in Downloads, through the save commands only;
// "View" opens just the folder that holds the file.
export async function saveItems(ipc: IpcClient, request: SaveItemsRequest): Promise<void> {
  const { format, rows, tableArn, visible, loadedColumns, source } = request;
  if (rows.length === 0) {
    if (source === "selection") toast({ title: "No items selected", description: "Select one or more rows to export." });
    else toast({ title: "No items to download", description: "Run a scan or query to load data first." });
    return;
  }
  if (!tableArn) {
    toast({ title: "Missing table identifier", description: "Unable to determine which table to export.", variant: "destructive" });
    return;
  }
  const columns = downloadColumns(visible, loadedColumns, rows);
  const filename = downloadFileName(tableArn, format, request.now ?? new Date());
  let data: string;
  try {
    data = downloadPayload(downloadRows(rows, visible), format);
  } catch (error) {
    toast({
      title: "Download failed",
      description: error instanceof Error && error.message ? error.message : "Unable to serialize the export payload.",
      variant: "destructive",
    });
    return;
  }
  try {
    const path = String(
      format === "json"
        ? await ipc.invoke("save_json_to_file", { data, filename })
        : await ipc.invoke("save_csv_to_file", columns.length > 0 ? { data, filename, columns } : { data, filename }),
    );
    toast({
      title: "Download complete",
      description: filename,
      action: viewFolderAction(ipc, path),
    });
  } catch (error) {
    toast({ title: "Download failed", description: commandErrorMessage(error, "Unable to save the file to disk."), variant: "destructive" });
  }
}

// The "View" action of a saved file's toast: opens the folder holding it,
// "Opening..." while the desktop opens it.
export function viewFolderAction(ipc: Parameters<typeof platformOperations>[0], path: string): ToastAction {
  const platform = platformOperations(ipc);
  return {
    label: "View",
    altText: "Open the folder holding the file",
    pendingLabel: "Opening...",
    onClick: () =>
      platform
        .dirname(path)
        .then((folder) => platform.openPath(String(folder)))
        .then(
          () => undefined,
          () => void toast({ title: "Unable to open downloads folder", variant: "destructive" }),
        ),
  };
}
