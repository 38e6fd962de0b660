// The three job summaries as the panels read them. Truncate and export
// summaries carry snake_case keys, import summaries camelCase.
import { count, text, type JobKind, type TrackedJob } from "./tracker";

export interface TruncateJob extends TrackedJob {
  tableName: string | null;
  totalSegments: number | null;
  segmentsCompleted: number | null;
  estimatedTotalItems: number | null;
  scannedCount: number;
  deletedCount: number;
  progressPct: number | null;
  errorMessage: string | null;
}

// Attributes whose DynamoDB types the plain file lost: the first few by name
// with why, and how many in all.
export interface UntypedAttributes {
  attributes: { name: string; kind: string }[];
  count: number;
}

export interface ExportJob extends TrackedJob {
  tableName: string | null;
  outputFormat: string | null;
  totalSegments: number | null;
  segmentsCompleted: number | null;
  estimatedTotalItems: number | null;
  totalExportedItems: number;
  progressPct: number | null;
  outputFilePath: string | null;
  outputSizeBytes: number | null;
  errorMessage: string | null;
  untypedAttributes: UntypedAttributes | null;
  // The snapshot of a completed export: "building", "ready" or "failed" (with
  // why); null for jobs stored before it was recorded.
  snapshotStatus: string | null;
  snapshotError: string | null;
}

export interface ImportJob extends TrackedJob {
  tableName: string | null;
  profileName: string | null;
  sourceKind: string | null;
  sourceDescription: string | null;
  conflictMode: string | null;
  totalItems: number | null;
  estimatedTotalItems: number | null;
  processedItems: number;
  writtenItems: number;
  failedItems: number;
  skippedItems: number;
  invalidItems: number;
  // Items whose write may or may not have taken effect (a run cut off).
  unknownItems: number;
  progressPct: number | null;
  startedAt: string | null;
  completedAt: string | null;
  errorMessage: string | null;
  // How the source was read where that may surprise.
  notes: string[];
}

function record(summary: unknown): Record<string, unknown> | null {
  return summary !== null && typeof summary === "object" && !Array.isArray(summary) ? (summary as Record<string, unknown>) : null;
}

function base(r: Record<string, unknown>, id: unknown, arn: unknown, created: unknown, acknowledged: unknown): TrackedJob | null {
  const jobId = text(id);
  const tableArn = text(arn);
  const status = text(r.status);
  if (!jobId || !tableArn || !status) return null;
  return { jobId, tableArn, status, createdAt: text(created), acknowledgedAt: text(acknowledged) };
}

export function truncateJobOf(summary: unknown): TruncateJob | null {
  const r = record(summary);
  const common = r && base(r, r.job_id, r.table_arn, r.created_at, null);
  if (!r || !common) return null;
  return {
    ...common,
    tableName: text(r.table_name),
    totalSegments: count(r.total_segments),
    segmentsCompleted: count(r.segments_completed),
    estimatedTotalItems: count(r.estimated_total_items),
    scannedCount: count(r.scanned_count) ?? 0,
    deletedCount: count(r.deleted_count) ?? 0,
    progressPct: count(r.progress_pct),
    errorMessage: text(r.error_message),
  };
}

export function exportJobOf(summary: unknown): ExportJob | null {
  const r = record(summary);
  const common = r && base(r, r.job_id, r.table_arn, r.created_at, r.acknowledged_at);
  if (!r || !common) return null;
  return {
    ...common,
    tableName: text(r.table_name),
    outputFormat: text(r.output_format),
    totalSegments: count(r.total_segments),
    segmentsCompleted: count(r.segments_completed),
    estimatedTotalItems: count(r.estimated_total_items),
    totalExportedItems: count(r.total_exported_items) ?? 0,
    progressPct: count(r.progress_pct),
    outputFilePath: text(r.output_file_path),
    outputSizeBytes: count(r.output_size_bytes),
    errorMessage: text(r.error_message),
    untypedAttributes: untypedAttributesOf(r.untyped_attributes),
    snapshotStatus: text(r.snapshot_status),
    snapshotError: text(r.snapshot_error),
  };
}

// Summaries stored before the names were recorded have none.
function untypedAttributesOf(value: unknown): UntypedAttributes | null {
  const r = record(value);
  if (!r || !Array.isArray(r.attributes)) return null;
  const attributes: { name: string; kind: string }[] = [];
  for (const entry of r.attributes) {
    const one = record(entry);
    const name = one && text(one.name);
    const kind = one && text(one.kind);
    if (!name || !kind) return null;
    attributes.push({ name, kind });
  }
  const total = count(r.count) ?? attributes.length;
  return total > 0 ? { attributes, count: Math.max(total, attributes.length) } : null;
}

export function importJobOf(summary: unknown): ImportJob | null {
  const r = record(summary);
  const common = r && base(r, r.jobId, r.tableArn, r.createdAt, r.acknowledgedAt);
  if (!r || !common) return null;
  const estimate = count(r.estimatedTotalItems);
  return {
    ...common,
    tableName: text(r.tableName),
    profileName: text(r.profileName),
    sourceKind: text(r.sourceKind),
    sourceDescription: text(r.sourceDescription),
    conflictMode: text(r.conflictMode),
    totalItems: count(r.totalItems),
    // An estimate of 0 is no estimate.
    estimatedTotalItems: estimate && estimate > 0 ? estimate : null,
    processedItems: count(r.processedItems) ?? 0,
    writtenItems: count(r.writtenItems) ?? 0,
    failedItems: count(r.failedItems) ?? 0,
    skippedItems: count(r.skippedItems) ?? 0,
    invalidItems: count(r.invalidItems) ?? 0,
    unknownItems: count(r.unknownItems) ?? 0,
    progressPct: count(r.progressPct),
    startedAt: text(r.startedAt),
    completedAt: text(r.completedAt),
    errorMessage: text(r.errorMessage),
    notes: Array.isArray(r.notes) ? r.notes.filter((note): note is string => typeof note === "string") : [],
  };
}

export const truncateKind: JobKind<TruncateJob> = {
  progress: (job) => [job.scannedCount, job.segmentsCompleted],
  measure: (job) => job.deletedCount,
};

export const exportKind: JobKind<ExportJob> = {
  progress: (job) => [job.totalExportedItems, job.segmentsCompleted],
  measure: (job) => job.totalExportedItems,
};

export const importKind: JobKind<ImportJob> = {
  progress: (job) => [job.processedItems, job.estimatedTotalItems !== null ? 1 : 0],
  measure: (job) => job.processedItems,
};

export const FORMAT_LABELS: Record<string, string> = {
  "jsonl-gzip": "JSON Lines (.jsonl.gz)",
  csv: "CSV (.csv)",
};

export function formatLabel(format: string | null | undefined): string {
  return (format && FORMAT_LABELS[format]) ?? format ?? "";
}
