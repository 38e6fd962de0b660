import { DropdownMenu } from "radix-ui";
import { useState } from "react";

import { useTabs } from "../lib/tabs/TabProvider";
import { toast } from "../lib/toast/toastStore";
import { jobCommands } from "../jobs/commands";
import { useExportTracker } from "../jobs/export";
import { isActive } from "../jobs/tracker";
import { BUTTON, JobDialog, PRIMARY } from "../jobs/parts";
import { commandErrorMessage } from "../lib/ipc/errors";
import { useIpc } from "../lib/ipc/IpcProvider";

import { isQueryable, pendingSnapshotTab, snapshotBadge, snapshotTabFor, snapshotTimeLabel, tableSnapshots } from "./model";
import { useSnapshots } from "./SnapshotProvider";

const TOOL_BUTTON =
  "inline-flex items-center gap-1 rounded border border-transparent px-1.5 py-1 hover:bg-neutral-100 dark:hover:bg-neutral-800 " +
  "disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:bg-transparent";
const MENU_ITEM =
  "flex cursor-default items-center gap-2 rounded px-2 py-1 outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800";

export interface SnapshotSqlMenuProps {
  tableArn: string;
  tableName: string;
  profileName: string;
}

// The table toolbar's "SQL" button: the table's snapshots, and the dialog
// that exports the table into a new one and opens its tab.
export function SnapshotSqlMenu({ tableArn, tableName, profileName }: SnapshotSqlMenuProps) {
  const ipc = useIpc();
  const { addTab } = useTabs();
  const { snapshots } = useSnapshots();
  const tracker = useExportTracker(tableArn);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [starting, setStarting] = useState(false);
  const own = tableSnapshots(snapshots, tableArn);
  const disabled = !tableArn || !tableName || !profileName;

  const openJobTab = (jobId: string) => addTab(pendingSnapshotTab(jobId, tableArn, tableName, new Date()));

  const exportAndOpen = async () => {
    const running = tracker.job && isActive(tracker.job.status) ? tracker.job : null;
    if (running) {
      openJobTab(running.jobId);
      setDialogOpen(false);
      return;
    }
    setStarting(true);
    try {
      const started = (await ipc.invoke("start_full_table_export", { profileName, tableArn })) as Record<string, unknown> | null;
      const jobId = typeof started?.job_id === "string" ? started.job_id : null;
      if (jobId) openJobTab(jobId);
      void tracker.refreshLatestJob();
      setDialogOpen(false);
    } catch (error) {
      const message = commandErrorMessage(error, "Check logs for details.");
      const known = tracker.job;
      if (message.toLowerCase().includes("already running") && known) {
        openJobTab(known.jobId);
        setDialogOpen(false);
      } else {
        toast({ title: "Unable to start export", description: message, variant: "destructive" });
      }
    } finally {
      setStarting(false);
    }
  };

  return (
    <>
      {own.length === 0 ? (
        <button type="button" className={TOOL_BUTTON} disabled={disabled} onClick={() => setDialogOpen(true)} aria-label="SQL snapshots" title="SQL snapshots">
          SQL
        </button>
      ) : (
        <DropdownMenu.Root modal={false}>
          <DropdownMenu.Trigger asChild>
            <button type="button" className={TOOL_BUTTON} disabled={disabled} aria-label="SQL snapshots" title="SQL snapshots">
              SQL
            </button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content align="end" className="z-50 min-w-48 rounded border bg-white p-1 text-sm shadow dark:bg-neutral-900">
              <DropdownMenu.Label className="px-2 py-1 font-medium">SQL snapshots</DropdownMenu.Label>
              <DropdownMenu.Item className={MENU_ITEM} onSelect={() => setDialogOpen(true)}>
                New snapshot…
              </DropdownMenu.Item>
              <DropdownMenu.Separator className="my-1 h-px bg-neutral-200 dark:bg-neutral-700" />
              {own.map((snapshot) => {
                const badge = snapshotBadge(snapshot);
                return (
                  <DropdownMenu.Item
                    key={snapshot.snapshotId}
                    className={MENU_ITEM}
                    disabled={!isQueryable(snapshot)}
                    onSelect={() => addTab(snapshotTabFor(snapshot))}
                  >
                    {snapshotTimeLabel(snapshot)}
                    {badge ? ` • ${badge}` : ""}
                  </DropdownMenu.Item>
                );
              })}
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      )}
      {dialogOpen && (
        <JobDialog title="Query this table with SQL" locked={starting} onClose={() => setDialogOpen(false)}>
          <p>
            This feature creates a local snapshot of your DynamoDB table using a full-table scan. Once the export completes, you can query
            the snapshot using SQL.
          </p>
          <div className="flex justify-end gap-2">
            <button type="button" className={BUTTON} disabled={starting} onClick={() => setDialogOpen(false)}>
              Cancel
            </button>
            <button type="button" className={PRIMARY} disabled={starting} onClick={() => void exportAndOpen()}>
              {starting && <span aria-hidden className="mr-1 inline-block h-3 w-3 animate-spin rounded-full border-2 border-current border-t-transparent" />}
              Export & open SQL
            </button>
          </div>
        </JobDialog>
      )}
    </>
  );
}
