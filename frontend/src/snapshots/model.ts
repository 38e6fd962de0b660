// The snapshot screens' rules as pure functions: records, the tab's state
// and messages, the export banner, and the lists' grouping.
import type { ExportJob } from "../jobs/records";
import { isActive } from "../jobs/tracker";
import { formatSnapshotTime, newSnapshotTab } from "../lib/tabs/ids";
import type { Tab } from "../lib/tabs/types";
import { snapshotSource } from "../lib/tabs/sources";

export interface SnapshotRecord {
  snapshotId: string;
  sourceType: string;
  tableArn: string;
  tableName: string;
  createdAt: string;
  completedAt: string | null;
  artifactStatus: "building" | "ready" | "failed" | string;
  artifactError: string | null;
  isAvailable: boolean;
  artifactPath: string | null;
  artifactFormat: string | null;
}

function str(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

// A listed record, or null when it lacks its id.
export function snapshotOf(value: unknown): SnapshotRecord | null {
  if (value === null || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  const snapshotId = str(r.snapshotId);
  if (!snapshotId) return null;
  return {
    snapshotId,
    sourceType: str(r.sourceType) ?? "dynamo-snapshot",
    tableArn: str(r.tableArn) ?? "",
    tableName: str(r.tableName) ?? "",
    createdAt: str(r.createdAt) ?? "",
    completedAt: str(r.completedAt),
    artifactStatus: str(r.artifactStatus) ?? "building",
    artifactError: str(r.artifactError),
    isAvailable: r.isAvailable === true,
    artifactPath: str(r.artifactPath),
    artifactFormat: str(r.artifactFormat),
  };
}

export function snapshotsOf(value: unknown): SnapshotRecord[] {
  return Array.isArray(value) ? value.map(snapshotOf).filter((s): s is SnapshotRecord => s !== null) : [];
}

export function snapshotTime(snapshot: Pick<SnapshotRecord, "completedAt" | "createdAt">): string {
  return snapshot.completedAt || snapshot.createdAt;
}

export function snapshotTimeLabel(snapshot: Pick<SnapshotRecord, "completedAt" | "createdAt">, label = "Snapshot"): string {
  return formatSnapshotTime(snapshotTime(snapshot)) ?? label;
}

// Newest first, by the time texts compared as text.
export function newestFirst(snapshots: readonly SnapshotRecord[]): SnapshotRecord[] {
  return [...snapshots].sort((a, b) => (snapshotTime(a) < snapshotTime(b) ? 1 : snapshotTime(a) > snapshotTime(b) ? -1 : 0));
}

export function tableSnapshots(snapshots: readonly SnapshotRecord[], tableArn: string): SnapshotRecord[] {
  return newestFirst(snapshots.filter((s) => s.sourceType === "dynamo-snapshot" && s.tableArn === tableArn));
}

// The badge of a list entry: what keeps it from being queried.
export function snapshotBadge(snapshot: SnapshotRecord): "Building" | "Failed" | "Missing" | null {
  if (snapshot.artifactStatus === "building") return "Building";
  if (snapshot.artifactStatus === "failed") return "Failed";
  if (!snapshot.isAvailable) return "Missing";
  return null;
}

export function isQueryable(snapshot: SnapshotRecord): boolean {
  return snapshot.artifactStatus === "ready" && snapshot.isAvailable;
}

export interface SnapshotGroup {
  tableArn: string;
  label: string;
  snapshots: SnapshotRecord[];
}

// Grouped by table ARN in the order first seen, newest first within.
export function groupByTable(snapshots: readonly SnapshotRecord[]): SnapshotGroup[] {
  const groups = new Map<string, SnapshotRecord[]>();
  for (const snapshot of snapshots) {
    const list = groups.get(snapshot.tableArn) ?? [];
    list.push(snapshot);
    groups.set(snapshot.tableArn, list);
  }
  return [...groups].map(([tableArn, list]) => ({
    tableArn,
    label: list[0]!.tableName || snapshotSource(list[0]!.sourceType).label,
    snapshots: newestFirst(list),
  }));
}

export type SnapshotTabState =
  | "exporting"
  | "finalizing"
  | "export-failed"
  | "export-cancelled"
  | "not-found"
  | "storage-failed"
  | "missing"
  | "list-error"
  | "ready";

export interface SnapshotTabInput {
  record: SnapshotRecord | null;
  listLoaded: boolean;
  listError: string | null;
  // The table's export job, counted only when its id is the snapshot's.
  job: Pick<ExportJob, "jobId" | "status"> | null;
  snapshotId: string;
  sourceType: string;
}

export interface SnapshotTabView {
  state: SnapshotTabState;
  exportState: "exporting" | "finalizing" | "failed" | "cancelled" | null;
  statusMessage: string | null;
  canRun: boolean;
  canLoadColumns: boolean;
  runError: string | null;
}

export function snapshotTabView(input: SnapshotTabInput): SnapshotTabView {
  const L = snapshotSource(input.sourceType).label;
  const { record, listLoaded, listError } = input;
  const job = input.job && input.job.jobId === input.snapshotId ? input.job : null;
  let exportState: SnapshotTabView["exportState"] = null;
  if (job && isActive(job.status)) exportState = "exporting";
  else if (job && job.status === "completed" && listLoaded && !record) exportState = "finalizing";
  else if (job && job.status === "failed") exportState = "failed";
  else if (job && job.status === "cancelled") exportState = "cancelled";

  const notFound = !record && listLoaded && exportState === null ? (listError ?? `${L} not found.`) : null;
  const storageFailed = record && record.artifactStatus === "failed" ? (record.artifactError ?? `${L} storage failed to build.`) : null;
  const missing = record && !record.isAvailable ? "Missing" : null;
  const statusMessage = notFound ?? storageFailed ?? missing ?? listError ?? null;

  let state: SnapshotTabState = "ready";
  if (exportState === "exporting") state = "exporting";
  else if (exportState === "finalizing") state = "finalizing";
  else if (exportState === "failed") state = "export-failed";
  else if (exportState === "cancelled") state = "export-cancelled";
  else if (notFound) state = "not-found";
  else if (storageFailed) state = "storage-failed";
  else if (missing) state = "missing";
  else if (listError) state = "list-error";

  let runError: string | null = null;
  if (notFound) runError = notFound;
  else if (!record) runError = `${L} storage is not ready yet.`;
  else if (record.artifactStatus !== "ready") {
    runError = record.artifactStatus === "failed" ? (record.artifactError ?? `${L} storage failed to build.`) : `${L} storage is still building.`;
  } else if (!record.isAvailable) runError = `${L} storage is missing from disk.`;

  const queryable = record !== null && isQueryable(record);
  return { state, exportState, statusMessage, canRun: listLoaded && queryable, canLoadColumns: queryable, runError };
}

export interface BannerJob {
  status: string;
  progressPct: number | null;
  totalExportedItems: number;
  errorMessage: string | null;
}

// The text of the export banner above the editor.
export function exportBannerText(state: SnapshotTabView["exportState"], job: BannerJob | null, etaSeconds: number | null): string | null {
  switch (state) {
    case "exporting": {
      const percent = Math.round(job?.progressPct ?? 0);
      const items = (job?.totalExportedItems ?? 0).toLocaleString("en-US");
      const eta = etaSeconds !== null ? ` • ETA ${Math.max(1, Math.round(etaSeconds))}s` : "";
      return `Exporting… ${percent}% • ${items} items${eta}`;
    }
    case "finalizing":
      return "Export completed. Finalizing snapshot…";
    case "cancelled":
      return "Export cancelled. Start a new snapshot from the table view.";
    case "failed":
      return job?.errorMessage ? `Export failed: ${job.errorMessage}` : "Export failed.";
    default:
      return null;
  }
}

// The seconds left from a job's samples, or null without an estimate.
export function etaSeconds(total: number | null, history: readonly { at: number; measure: number }[]): number | null {
  if (!total || total <= 0 || history.length < 2) return null;
  const first = history[0]!;
  const last = history[history.length - 1]!;
  const measured = last.measure - first.measure;
  const seconds = (last.at - first.at) / 1000;
  if (measured <= 0 || seconds <= 0) return null;
  return Math.max(total - last.measure, 0) / (measured / seconds);
}

// The snapshot id of a route, URL-decoded (as written when that fails).
export function decodeSnapshotId(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

export function missingSnapshotsQuestion(count: number): string {
  return `Remove ${count} missing snapshot${count === 1 ? "" : "s"} from the list?`;
}

export function missingRemovedText(removed: number, failed: number): string {
  return failed > 0 ? `${removed} removed, ${failed} failed.` : `${removed} removed from the list.`;
}

// The tab of a listed snapshot.
export function snapshotTabFor(snapshot: SnapshotRecord): Tab {
  return newSnapshotTab({
    snapshotId: snapshot.snapshotId,
    sourceType: snapshot.sourceType,
    tableArn: snapshot.tableArn,
    tableName: snapshot.tableName,
    createdAt: snapshot.createdAt,
    completedAt: snapshot.completedAt,
    ...(snapshot.artifactFormat ? { artifactFormat: snapshot.artifactFormat } : {}),
  });
}

// The tab of an export job whose snapshot does not exist yet: named after
// the table and the current time.
export function pendingSnapshotTab(jobId: string, tableArn: string, tableName: string, now: Date): Tab {
  const tab = newSnapshotTab({ snapshotId: jobId, sourceType: "dynamo-snapshot", tableArn, tableName, artifactFormat: "parquet" });
  return { ...tab, label: `${tableName} - ${formatSnapshotTime(now.toISOString()) ?? "Snapshot"}` };
}

// Opens the tab of a snapshot record the back end answered (ignored when it
// is no record).
export function snapshotOpener(addTab: (tab: Tab) => void): (snapshot: unknown) => void {
  return (snapshot) => {
    const record = snapshotOf(snapshot);
    if (record) addTab(snapshotTabFor(record));
  };
}
