import { DropdownMenu } from "radix-ui";
import { useEffect, useMemo, useState } from "react";

import { snapshotSource } from "../lib/tabs/sources";
import { useActiveTab, useTabs } from "../lib/tabs/TabProvider";
import { toast } from "../lib/toast/toastStore";
import { BUTTON, DANGER, JobDialog } from "../jobs/parts";
import { commandErrorMessage } from "../lib/ipc/errors";
import { useIpc } from "../lib/ipc/IpcProvider";
import { platformOperations } from "../lib/ipc/platform";

import { snapshotCommands } from "./commands";
import {
  groupByTable,
  missingRemovedText,
  missingSnapshotsQuestion,
  snapshotBadge,
  snapshotOf,
  snapshotTabFor,
  snapshotTimeLabel,
  type SnapshotRecord,
} from "./model";
import { useOptionalSnapshots, type SnapshotLists } from "./SnapshotProvider";

const MENU_ITEM =
  "flex cursor-default items-center gap-2 rounded px-2 py-1 outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800";

interface Confirmation {
  question: string;
  confirm: string;
  run: () => Promise<void>;
}

// The Snapshots section of the databases sidebar: every snapshot grouped by
// table, the removed ones, and their remove, delete and restore actions.
export function SnapshotsSidebar() {
  const lists = useOptionalSnapshots();
  return lists ? <SnapshotsSection lists={lists} /> : null;
}

function SnapshotsSection({ lists }: { lists: SnapshotLists }) {
  const ipc = useIpc();
  const { tabs, addTab, removeTab } = useTabs();
  const { activeTabId } = useActiveTab();
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const [removedOpen, setRemovedOpen] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [confirming, setConfirming] = useState(false);
  const groups = useMemo(() => groupByTable(lists.snapshots), [lists.snapshots]);
  const missing = lists.snapshots.filter((s) => !s.isAvailable);
  const activeTab = tabs.find((t) => t.id === activeTabId);
  const activeSnapshotId = activeTab?.type === "sql" ? String(activeTab.sourceId ?? "") : null;

  // The group of the snapshot whose tab comes to the front opens by itself.
  const activeGroup = lists.snapshots.find((s) => s.snapshotId === activeSnapshotId)?.tableArn;
  useEffect(() => {
    if (activeGroup !== undefined) setCollapsed((c) => (c[activeGroup] ? { ...c, [activeGroup]: false } : c));
  }, [activeGroup, activeTabId]);

  const readBoth = async () => {
    await Promise.all([lists.refresh(), lists.refreshDeletedSnapshots()]);
  };
  const closeTabOf = (snapshot: SnapshotRecord) => {
    const id = snapshotTabFor(snapshot).id;
    if (tabs.some((t) => t.id === id)) removeTab(id);
  };

  const restore = async (snapshot: SnapshotRecord) => {
    const commands = snapshotCommands(ipc, snapshot.sourceType);
    try {
      const restored = snapshotOf(await commands.restore(snapshot.snapshotId));
      await readBoth();
      const L = snapshotSource(restored?.sourceType ?? snapshot.sourceType).label;
      toast({ title: `${L} restored`, description: `${L} added back to the list.` });
    } catch (error) {
      const L = snapshotSource(snapshot.sourceType).label;
      toast({ title: `Unable to restore ${L}`, description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
    }
  };

  const remove = async (snapshot: SnapshotRecord, deleteFile: boolean) => {
    const L = snapshotSource(snapshot.sourceType).label;
    try {
      await snapshotCommands(ipc, snapshot.sourceType).remove(snapshot.snapshotId, deleteFile);
      await readBoth();
      closeTabOf(snapshot);
      toast({
        title: `${L} removed`,
        description: deleteFile ? `${L} storage deleted from disk.` : `${L} removed from the list.`,
        ...(deleteFile ? {} : { action: { label: "Undo", altText: "Undo", onClick: () => restore(snapshot) } }),
      });
    } catch (error) {
      toast({ title: `Unable to remove ${L}`, description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
    }
  };

  const removeMissing = async () => {
    setRemoving(true);
    try {
      const outcomes = await Promise.allSettled(missing.map((s) => snapshotCommands(ipc, s.sourceType).remove(s.snapshotId, false)));
      missing.forEach((snapshot, i) => outcomes[i]!.status === "fulfilled" && closeTabOf(snapshot));
      await readBoth();
      const ok = outcomes.filter((o) => o.status === "fulfilled").length;
      toast({ title: "Missing snapshots removed", description: missingRemovedText(ok, outcomes.length - ok) });
    } finally {
      setRemoving(false);
    }
  };

  const openFolder = async (snapshot: SnapshotRecord) => {
    const L = snapshotSource(snapshot.sourceType).label;
    try {
      const platform = platformOperations(ipc);
      if (!snapshot.artifactPath) throw new Error("no storage path");
      await platform.openPath(String(await platform.dirname(snapshot.artifactPath)));
    } catch {
      toast({ title: `Unable to open ${L} folder`, description: `Check that the ${L} storage still exists on disk.`, variant: "destructive" });
    }
  };

  const ask = (question: string, confirm: string, run: () => Promise<void>) => setConfirmation({ question, confirm, run });

  return (
    <div className="flex min-h-0 flex-col text-sm" data-testid="snapshots-section">
      <div className="flex items-center gap-1 border-b p-2">
        <span className="font-medium">Snapshots</span>
        <button
          type="button"
          className="ml-auto rounded px-1 disabled:opacity-50"
          aria-label="Refresh snapshots"
          title="Refresh snapshots"
          disabled={lists.isLoading}
          onClick={() => void readBoth()}
        >
          <span className={lists.isLoading ? "inline-block animate-spin" : ""}>⟳</span>
        </button>
        <button
          type="button"
          className="rounded px-1 disabled:opacity-50"
          aria-label="Remove missing snapshots"
          title="Remove missing snapshots"
          disabled={lists.isLoading || removing || missing.length === 0}
          onClick={() => ask(missingSnapshotsQuestion(missing.length), "Remove", removeMissing)}
        >
          ⌫
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto p-1">
        {lists.error && <div className="p-2 text-red-600">{lists.error}</div>}
        {!lists.error && !lists.isLoading && lists.snapshots.length === 0 && (
          <div className="p-2 text-neutral-500">No snapshots yet. Run a full table export to create one.</div>
        )}
        {groups.map((group) => {
          const open = !collapsed[group.tableArn];
          return (
            <div key={group.tableArn} className="mb-1">
              <button
                type="button"
                className="flex w-full items-center gap-1 px-1 py-0.5 text-left font-medium"
                aria-expanded={open}
                onClick={() => setCollapsed((c) => ({ ...c, [group.tableArn]: open }))}
              >
                <span aria-hidden>{open ? "▾" : "▸"}</span>
                {group.label}
              </button>
              {open && (
                <ul>
                  {group.snapshots.map((snapshot) => {
                    const badge = snapshotBadge(snapshot);
                    const active = snapshot.snapshotId === activeSnapshotId;
                    const L = snapshotSource(snapshot.sourceType).label;
                    return (
                      <li key={snapshot.snapshotId} className={"flex items-center gap-1 rounded pl-4 " + (active ? "bg-neutral-200 dark:bg-neutral-700" : "")}>
                        <button
                          type="button"
                          className="flex-1 truncate py-0.5 text-left disabled:opacity-60"
                          disabled={!snapshot.isAvailable}
                          aria-current={active ? "page" : undefined}
                          onClick={() => addTab(snapshotTabFor(snapshot))}
                        >
                          {snapshotTimeLabel(snapshot, L)}
                        </button>
                        {badge && <span className="rounded bg-neutral-200 px-1 text-xs dark:bg-neutral-700">{badge}</span>}
                        <DropdownMenu.Root modal={false}>
                          <DropdownMenu.Trigger asChild>
                            <button type="button" className="px-1" aria-label={`${L} actions`}>
                              ⋯
                            </button>
                          </DropdownMenu.Trigger>
                          <DropdownMenu.Portal>
                            <DropdownMenu.Content align="end" className="z-50 min-w-44 rounded border bg-white p-1 shadow dark:bg-neutral-900">
                              <DropdownMenu.Item className={MENU_ITEM} onSelect={() => void openFolder(snapshot)}>
                                Open folder
                              </DropdownMenu.Item>
                              <DropdownMenu.Item
                                className={MENU_ITEM}
                                onSelect={() => ask(`Remove this ${L} from the list?`, "Remove", () => remove(snapshot, false))}
                              >
                                Remove snapshot
                              </DropdownMenu.Item>
                              <DropdownMenu.Item
                                className={MENU_ITEM}
                                disabled={!snapshot.isAvailable}
                                onSelect={() => ask(`Delete the ${L} storage from disk and remove it?`, "Delete", () => remove(snapshot, true))}
                              >
                                Delete storage + remove
                              </DropdownMenu.Item>
                            </DropdownMenu.Content>
                          </DropdownMenu.Portal>
                        </DropdownMenu.Root>
                      </li>
                    );
                  })}
                </ul>
              )}
            </div>
          );
        })}
        <div className="mt-2 border-t pt-1">
          <button type="button" className="flex w-full items-center gap-1 px-1 py-0.5 text-left font-medium" aria-expanded={removedOpen} onClick={() => setRemovedOpen((o) => !o)}>
            <span aria-hidden>{removedOpen ? "▾" : "▸"}</span>
            Removed snapshots
            {lists.deletedSnapshots.length > 0 && (
              <span className="rounded-full bg-neutral-200 px-1.5 text-xs dark:bg-neutral-700">{lists.deletedSnapshots.length}</span>
            )}
          </button>
          {removedOpen && (
            <div className="pl-4">
              {lists.isDeletedSnapshotsLoading ? (
                <div className="text-neutral-500">Loading removed snapshots...</div>
              ) : lists.deletedSnapshotsError ? (
                <div className="text-red-600">{lists.deletedSnapshotsError}</div>
              ) : lists.deletedSnapshots.length === 0 ? (
                <div className="text-neutral-500">No removed snapshots.</div>
              ) : (
                <ul>
                  {lists.deletedSnapshots.map((snapshot) => (
                    <li key={snapshot.snapshotId} className="flex items-center gap-1">
                      <span className="flex-1 truncate">
                        {snapshot.tableName} • {snapshotTimeLabel(snapshot)}
                      </span>
                      <button type="button" className="px-1" aria-label="Restore snapshot" title="Restore snapshot" onClick={() => void restore(snapshot)}>
                        ↺
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
        </div>
      </div>
      {confirmation && (
        <JobDialog title={confirmation.question} locked={confirming} onClose={() => setConfirmation(null)}>
          <div className="flex justify-end gap-2">
            <button type="button" className={BUTTON} disabled={confirming} onClick={() => setConfirmation(null)}>
              Cancel
            </button>
            <button
              type="button"
              className={DANGER}
              disabled={confirming}
              onClick={() => {
                setConfirming(true);
                void confirmation.run().finally(() => {
                  setConfirming(false);
                  setConfirmation(null);
                });
              }}
            >
              {confirmation.confirm}
            </button>
          </div>
        </JobDialog>
      )}
    </div>
  );
}
