import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useParams } from "react-router";

import { SNAPSHOT_SOURCES, snapshotSource } from "../lib/tabs/sources";
import { useActiveTab, useTabs } from "../lib/tabs/TabProvider";
import type { Tab } from "../lib/tabs/types";
import { toast } from "../lib/toast/toastStore";
import { jobCommands } from "../jobs/commands";
import { useExportTracker } from "../jobs/export";
import { ProgressBar } from "../jobs/parts";
import { commandErrorMessage } from "../lib/ipc/errors";
import { useIpc } from "../lib/ipc/IpcProvider";
import type { SqlColumn } from "../lib/sql/schema";
import { SqlQueryTab, type SqlQueryPerf, type SqlQueryResult } from "../lib/sql/SqlQueryTab";

import { snapshotCommands } from "./commands";
import { decodeSnapshotId, etaSeconds, exportBannerText, snapshotOf, snapshotTabFor, snapshotTabView } from "./model";
import { useSnapshots } from "./SnapshotProvider";

const BUTTON = "rounded border px-3 py-1 text-sm disabled:opacity-50";

export const PERF_STORAGE_KEY = "snapshotQueryPerf";

// How long a snapshot query may run before the back end stops it, chosen
// beside "Max rows" and kept for every snapshot tab.
export const TIME_LIMIT_STORAGE_KEY = "snapshotQueryTimeLimitMs";
export const DEFAULT_TIME_LIMIT_MS = 300_000;
export const TIME_LIMIT_CHOICES: ReadonlyArray<{ label: string; ms: number }> = [
  { label: "30 seconds", ms: 30_000 },
  { label: "1 minute", ms: 60_000 },
  { label: "5 minutes", ms: 300_000 },
  { label: "15 minutes", ms: 900_000 },
  { label: "1 hour", ms: 3_600_000 },
  { label: "No limit", ms: 0 },
];

function storedTimeLimit(): number {
  try {
    const text = window.localStorage.getItem(TIME_LIMIT_STORAGE_KEY);
    const stored = text === null ? Number.NaN : Number(text);
    return TIME_LIMIT_CHOICES.some((choice) => choice.ms === stored) ? stored : DEFAULT_TIME_LIMIT_MS;
  } catch {
    return DEFAULT_TIME_LIMIT_MS;
  }
}

function storeTimeLimit(ms: number) {
  try {
    window.localStorage.setItem(TIME_LIMIT_STORAGE_KEY, String(ms));
  } catch {
    // Kept for this tab only.
  }
}

function perfEnabled(): boolean {
  try {
    return window.localStorage.getItem(PERF_STORAGE_KEY) === "1";
  } catch {
    return false;
  }
}

// The timing lines of snapshot queries, written only while local storage
// holds "snapshotQueryPerf" = "1".
export function snapshotPerf(): SqlQueryPerf {
  return {
    enabled: perfEnabled(),
    onDecoded: ({ ms, backendMs, rows, cols, maxRows, sourceId, table }) =>
      console.info("[snapshot-query-perf] invoke+parse", JSON.stringify({ ms, backendMs, rows, cols, maxRows, snapshotId: sourceId, table })),
    onRendered: ({ ms, totalMs, rows, cols, sourceId }) =>
      console.info("[snapshot-query-perf] render", JSON.stringify({ ms, totalMs, rows, cols, snapshotId: sourceId })),
    onComplete: ({ ms, totalMs, rows, cols, sourceId }) =>
      console.info("[snapshot-query-perf] complete", JSON.stringify({ ms, totalMs, rows, cols, snapshotId: sourceId })),
  };
}

// The snapshot route: activates the snapshot's open tab, else reads the
// snapshot and opens its tab; draws the active snapshot tab.
export function SnapshotTabScreen() {
  const params = useParams();
  const ipc = useIpc();
  const { tabs, addTab, setActiveTab } = useTabs();
  const { activeTabId } = useActiveTab();
  const sourceType = params.sourceType ?? "";
  const known = Object.prototype.hasOwnProperty.call(SNAPSHOT_SOURCES, sourceType);
  const snapshotId = decodeSnapshotId(params.sourceId ?? "");
  const tabId = `sql-${sourceType}-${snapshotId}`;
  const path = `/tabs/query/${sourceType}/${params.sourceId ?? ""}`;
  const open = tabs.find((tab) => tab.id === tabId || tab.path === path) ?? null;
  const opening = useRef<string | null>(null);
  // Routes this screen has already answered: a tab closed while its path is
  // still the location must not be opened again.
  const handled = useRef(new Set<string>());
  // The route makes its tab active once per arrival: a switch to another tab
  // changes the active tab before its navigation leaves this route, and must
  // not be undone here.
  const activatedFor = useRef<string | null>(null);

  useEffect(() => {
    if (!known || snapshotId === "") return;
    if (open) {
      handled.current.add(tabId);
      if (activatedFor.current !== path) {
        activatedFor.current = path;
        if (activeTabId !== open.id) setActiveTab(open.id);
      }
      return;
    }
    if (opening.current === tabId || handled.current.has(tabId)) return;
    opening.current = tabId;
    handled.current.add(tabId);
    snapshotCommands(ipc, sourceType)
      .get(snapshotId)
      .then(
        (answer) => {
          const record = snapshotOf(answer);
          if (record) addTab(snapshotTabFor(record));
        },
        (error: unknown) => {
          toast({ title: "Unable to open snapshot", description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
        },
      )
      .finally(() => {
        opening.current = null;
      });
  }, [known, snapshotId, tabId, open?.id, activeTabId]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!known || !open || activeTabId !== open.id) return null;
  return <SnapshotTab key={open.id} tab={open} />;
}

export default SnapshotTabScreen;

// One snapshot tab: the shared query tab bound to the snapshot, with the
// export banner while the export that makes it runs.
export function SnapshotTab({ tab }: { tab: Tab }) {
  const ipc = useIpc();
  const { updateSqlTabQuery, requestCloseTab } = useTabs();
  const lists = useSnapshots();
  const sourceType = snapshotSource(tab.sourceType as string | undefined).type;
  const source = snapshotSource(sourceType);
  const snapshotId = String(tab.sourceId ?? "");
  const tableArn = typeof tab.tableArn === "string" ? tab.tableArn : "";
  const commands = useMemo(() => snapshotCommands(ipc, sourceType), [ipc, sourceType]);
  const record = lists.snapshots.find((s) => s.snapshotId === snapshotId && s.sourceType === sourceType) ?? null;
  const tracker = useExportTracker(tableArn);
  const job = tracker.job && tracker.job.jobId === snapshotId ? tracker.job : null;
  const view = snapshotTabView({ record, listLoaded: lists.isLoaded, listError: lists.error, job, snapshotId, sourceType });
  const [cancellingExport, setCancellingExport] = useState(false);

  // The record arrives by events and the minute's read; a finished export
  // also reads the list at once.
  const jobStatus = job?.status;
  const refresh = lists.refresh;
  useEffect(() => {
    if (jobStatus === "completed") void refresh();
  }, [jobStatus, refresh]);

  const listColumns = useCallback(async () => (await commands.columns(snapshotId)) as SqlColumn[], [commands, snapshotId]);
  const [timeLimitMs, setTimeLimitMs] = useState(storedTimeLimit);
  const query = useCallback(
    async (sql: string, maxRows: number) => (await commands.query({ snapshotId, sql, maxRows, tabId: tab.id, timeLimitMs })) as SqlQueryResult,
    [commands, snapshotId, tab.id, timeLimitMs],
  );
  const cancelQuery = useCallback(async () => void (await commands.cancelQuery(tab.id)), [commands, tab.id]);
  const ackResult = useCallback(async (path: string) => void (await commands.ack(snapshotId, path)), [commands, snapshotId]);
  const exportResult = useCallback(
    async (path: string, format: "csv" | "json", filename: string, rowIndices: number[] | undefined, pretty: boolean) =>
      String(await commands.exportResult(snapshotId, path, format, filename, rowIndices, pretty)),
    [commands, snapshotId],
  );
  const runError = view.runError;
  const getRunError = useCallback(() => runError, [runError]);
  const perf = useMemo(snapshotPerf, []);
  const retrySource = useMemo(() => ({ sourceType, sourceId: snapshotId }), [sourceType, snapshotId]);

  const cancelExport = async () => {
    if (!job) return;
    setCancellingExport(true);
    try {
      await jobCommands(ipc).cancelExport(job.jobId);
      await tracker.refreshLatestJob();
    } catch (error) {
      toast({ title: "Unable to cancel export", description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
    } finally {
      setCancellingExport(false);
    }
  };

  const bannerText = exportBannerText(
    view.exportState,
    tracker.job && job
      ? { status: job.status, progressPct: tracker.job.progressPct, totalExportedItems: tracker.job.totalExportedItems, errorMessage: tracker.job.errorMessage }
      : null,
    job ? etaSeconds(tracker.job?.estimatedTotalItems ?? null, tracker.history) : null,
  );

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="snapshot-tab">
      {bannerText && (
        <div className="m-3 mb-0 rounded border p-2 text-sm" role="status" aria-label="Full table export">
          <div className="font-medium">Full table export</div>
          <div className="flex items-center gap-2">
            <span>{bannerText}</span>
            {view.exportState === "exporting" && (
              <button type="button" className={BUTTON} disabled={cancellingExport || job?.status === "cancelling"} onClick={() => void cancelExport()}>
                {cancellingExport || job?.status === "cancelling" ? "Cancelling…" : "Cancel export"}
              </button>
            )}
            {view.exportState !== "exporting" && (
              <button type="button" className={BUTTON} onClick={() => void requestCloseTab(tab.id)}>
                Close tab
              </button>
            )}
          </div>
          {view.exportState === "exporting" && <ProgressBar value={tracker.job?.progressPct ?? null} label="Export progress" />}
        </div>
      )}
      <div className="min-h-0 flex-1">
        <SqlQueryTab
          tabId={tab.id}
          initialQuery={typeof tab.queryText === "string" ? tab.queryText : source.defaultQuery}
          persistDraft={updateSqlTabQuery}
          tableAlias={source.tableAlias}
          tableArn={tableArn || null}
          selectionScopeKey={`${sourceType}:${snapshotId}`}
          hint={
            <>
              Query <code>{source.tableAlias}</code> for this snapshot. Use <code>history</code> to compare snapshots (includes{" "}
              <code>snapshot_id</code>).
            </>
          }
          canLoadColumns={view.canLoadColumns}
          listColumns={listColumns}
          query={query}
          cancelQuery={cancelQuery}
          actionPanelRightSlot={
            <label className="flex items-center gap-1 text-sm">
              Time limit
              <select
                aria-label="Time limit"
                className="rounded border px-1 py-0.5 text-sm dark:bg-neutral-900"
                value={timeLimitMs}
                onChange={(event) => {
                  const ms = Number(event.target.value);
                  setTimeLimitMs(ms);
                  storeTimeLimit(ms);
                }}
              >
                {TIME_LIMIT_CHOICES.map((choice) => (
                  <option key={choice.ms} value={choice.ms}>
                    {choice.label}
                  </option>
                ))}
              </select>
            </label>
          }
          ackResult={ackResult}
          exportResult={exportResult}
          canRun={view.canRun}
          getRunError={getRunError}
          externalStatusMessage={view.statusMessage}
          retrySource={retrySource}
          perf={perf}
          dialect="duckdb"
        />
      </div>
    </div>
  );
}
