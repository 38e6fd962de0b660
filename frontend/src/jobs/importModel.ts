// The "Add items" dialog's rules, without the screen: the request it sends,
// what stops it, and the texts of its review step and of the import panel.
import type { ImportJob } from "./records";
import { grouped } from "./tracker";
import { awsRegions } from "../lib/regions/catalogue";

export type SourceType = "editor" | "file" | "s3" | "dynamoTable";
export type FileFormat = "json" | "csv";
export type ConflictMode = "overwrite" | "skip-existing";

export interface RegionEntry {
  code: string;
  name: string;
  group: string;
}

// The regions offered for an S3 bucket: the application's region catalogue.
export const S3_REGIONS: readonly RegionEntry[] = awsRegions.map((r) => ({ code: r.RegionCode, name: r.RegionName, group: r.RegionGroup }));

export const SOURCES: readonly { type: SourceType; label: string; hint: string }[] = [
  { type: "editor", label: "JSON", hint: "Type or paste a JSON array of items." },
  { type: "file", label: "Local file", hint: "Import a JSON array or CSV file from this computer." },
  { type: "s3", label: "S3 object", hint: "Import a JSON array or CSV file from an S3 bucket." },
  { type: "dynamoTable", label: "DynamoDB table", hint: "Copy every item from another table, in any profile or region. The table is scanned while the import runs." },
];

export const CONFLICTS: readonly { mode: ConflictMode; label: string; hint: string }[] = [
  { mode: "skip-existing", label: "Skip existing items", hint: "The item in the table stays unchanged." },
  { mode: "overwrite", label: "Overwrite existing items", hint: "The incoming item replaces it." },
];

export function conflictLabel(mode: string | null | undefined): string {
  return CONFLICTS.find((c) => c.mode === mode)?.label ?? mode ?? "";
}

// ".json" / ".csv" from a path or address, case aside, before any "?" or "#".
export function guessFormat(path: string): FileFormat | null {
  const cut = path.toLowerCase().split(/[?#]/, 1)[0] ?? "";
  if (cut.endsWith(".json")) return "json";
  if (cut.endsWith(".csv")) return "csv";
  return null;
}

// A table ARN's region: the tab's schema region for its own table, else the
// ARN's fourth field when it is a DynamoDB ARN.
export function regionOfTableArn(arn: string, tabArn?: string, schemaRegion?: string | null): string | null {
  if (tabArn !== undefined && arn === tabArn && schemaRegion) return schemaRegion;
  const fields = arn.split(":");
  return fields[2] === "dynamodb" && fields[3] ? fields[3] : null;
}

export function tableNameOf(arn: string): string {
  const slash = arn.lastIndexOf("/");
  return slash >= 0 ? arn.slice(slash + 1) : arn;
}

export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

// The editor's first text: one item with the table's key names, empty.
export function templateItems(pk: string | null, sk: string | null): string {
  const item: Record<string, string> = {};
  if (pk) item[pk] = "";
  if (sk) item[sk] = "";
  return JSON.stringify([item], null, 2);
}

export interface ImportForm {
  source: SourceType;
  json: string;
  filePath: string;
  fileFormat: FileFormat | null;
  s3Profile: string;
  s3ObjectArn: string;
  s3Region: string;
  s3Format: FileFormat | null;
  tableProfile: string;
  tableArn: string;
  destinationProfile: string;
  destinationArn: string;
  conflictMode: ConflictMode;
}

export type BuiltRequest =
  | { ok: true; request: Record<string, unknown> }
  | { ok: false; message: string; openDestination?: boolean };

// The request of a preflight and a start, or the first missing input.
export function buildImportRequest(form: ImportForm, tabProfile: string): BuiltRequest {
  const destinationProfile = form.destinationProfile.trim();
  const destinationArn = form.destinationArn.trim();
  if (!destinationProfile || !destinationArn) {
    return { ok: false, message: "Destination profile and table are required.", openDestination: true };
  }
  let source: Record<string, unknown>;
  switch (form.source) {
    case "editor":
      source = { type: "editor", json: form.json };
      break;
    case "file":
      if (!form.filePath) return { ok: false, message: "Choose a JSON or CSV file to import." };
      if (!form.fileFormat) return { ok: false, message: "Select the file format before reviewing the import." };
      source = { type: "file", filePath: form.filePath, format: form.fileFormat };
      break;
    case "s3":
      if (!form.s3ObjectArn.trim()) return { ok: false, message: "Enter an S3 object ARN." };
      if (!form.s3Region.trim()) return { ok: false, message: "Enter the S3 bucket region." };
      if (!form.s3Format) return { ok: false, message: "Select the S3 object format before reviewing the import." };
      source = {
        type: "s3",
        profileName: form.s3Profile.trim() || tabProfile,
        objectArn: form.s3ObjectArn.trim(),
        region: form.s3Region.trim(),
        format: form.s3Format,
      };
      break;
    case "dynamoTable":
      if (!form.tableArn.trim()) return { ok: false, message: "Select a source DynamoDB table." };
      source = { type: "dynamoTable", profileName: form.tableProfile.trim() || tabProfile, tableArn: form.tableArn.trim() };
      break;
  }
  return {
    ok: true,
    request: { destination: { profileName: destinationProfile, tableArn: destinationArn }, source, conflictMode: form.conflictMode },
  };
}

export interface KeyAttribute {
  name: string;
  kind: string;
}

export interface KeyPair {
  pk?: KeyAttribute | null;
  sk?: KeyAttribute | null;
}

export interface PreflightIssue {
  code?: string;
  message?: string;
  sourcePosition?: { row?: number; line?: number; itemIndex?: number } | null;
  itemKey?: string | null;
}

export interface Preflight {
  canImport: boolean;
  totalItems?: number | null;
  estimatedTotalItems?: number | null;
  invalidItems?: number | null;
  duplicateKeyCount?: number | null;
  issues?: PreflightIssue[] | null;
  warnings?: { code?: string; message?: string; count?: number | null }[] | null;
  destinationKeys?: KeyPair | null;
  keyMapping?: { source?: KeyPair | null; destination?: KeyPair | null } | null;
}

export function itemsText(n: number, estimate: boolean): string {
  return `${estimate ? "≈ " : ""}${grouped(n)} ${n === 1 ? "item" : "items"}`;
}

export function positionText(issue: PreflightIssue): string {
  const at = issue.sourcePosition;
  if (at?.row !== undefined && at.row !== null) return `Row ${at.row}`;
  if (at?.line !== undefined && at.line !== null) return `Line ${at.line}`;
  if (at?.itemIndex !== undefined && at.itemIndex !== null) return `Item ${at.itemIndex + 1}`;
  return "Unknown position";
}

export interface BlockingNotice {
  heading: string;
  issues: { position: string; label: string; message: string }[];
  extra: string[];
}

// The review's red notice when the import cannot start.
export function blockingNotice(preflight: Preflight): BlockingNotice | null {
  if (preflight.canImport) return null;
  const issues = preflight.issues ?? [];
  const invalid = preflight.invalidItems ?? 0;
  const duplicates = preflight.duplicateKeyCount ?? 0;
  const counted = invalid + duplicates || issues.length;
  const heading = counted === 0 ? "Fix the blocking issues before importing" : `Fix ${counted} blocking ${counted === 1 ? "issue" : "issues"} before importing`;
  const extra: string[] = [];
  if (invalid > 0 && issues.length === 0) extra.push(`invalid-items ${grouped(invalid)} failed validation.`);
  if (duplicates > 0 && !issues.some((issue) => issue.code === "duplicate-key")) {
    extra.push(`duplicate-key ${grouped(duplicates)} ${duplicates === 1 ? "has" : "have"} an incoming key collision.`);
  }
  return {
    heading,
    issues: issues.map((issue) => ({ position: positionText(issue), label: issue.itemKey || issue.code || "", message: issue.message ?? "" })),
    extra,
  };
}

function sameKey(a: KeyAttribute | null | undefined, b: KeyAttribute | null | undefined): boolean {
  return (a?.name ?? null) === (b?.name ?? null) && (a?.kind ?? null) === (b?.kind ?? null);
}

// The note under differing key mappings, or null when the keys agree.
export function keyMismatchText(mapping: Preflight["keyMapping"]): string | null {
  const source = mapping?.source;
  const destination = mapping?.destination;
  if (!source || !destination) return null;
  const pkDiffers = !sameKey(source.pk, destination.pk);
  const skDiffers = !sameKey(source.sk, destination.sk);
  if (!pkDiffers && !skDiffers) return null;
  const lead = pkDiffers && skDiffers ? "The partition and sort keys are different." : pkDiffers ? "The partition keys are different." : "The sort keys are different.";
  const needed = [pkDiffers ? destination.pk : null, skDiffers ? destination.sk : null].filter((key): key is KeyAttribute => !!key);
  const names = needed.map((key) => `${key.name} (${key.kind})`).join(" and ");
  return `${lead} Each item needs ${names} to be written. Items without ${needed.length === 1 ? "it" : "them"} are skipped and counted.`;
}

export function readyText(preflight: Preflight): string {
  if (typeof preflight.totalItems === "number") return `Ready to import ${itemsText(preflight.totalItems, false)}.`;
  if (typeof preflight.estimatedTotalItems === "number") return `Ready to import about ${itemsText(preflight.estimatedTotalItems, false)}.`;
  return "Ready to import.";
}

// The import panel's title by status.
export function importTitle(status: string): string {
  switch (status) {
    case "queued":
      return "Import queued";
    case "running":
      return "Importing items";
    case "cancelling":
      return "Stopping import";
    case "cancelled":
      return "Import cancelled";
    case "completed":
      return "Import complete";
    default:
      return "Import failed";
  }
}

// "<1s", "12s", "4m", "1.5h".
export function durationText(ms: number): string {
  if (ms < 1000) return "<1s";
  if (ms < 60_000) return `${Math.floor(ms / 1000)}s`;
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m`;
  return `${(ms / 3_600_000).toFixed(1)}h`;
}

// The belt's fill: never full before the job completed; none without a
// total or an estimate unless it completed.
export function beltValue(job: ImportJob): number | null {
  const completed = job.status === "completed";
  if (completed) return 100;
  if (job.totalItems === null && job.estimatedTotalItems === null) return null;
  return Math.min(Math.max(job.progressPct ?? 0, 0), 99);
}

export function importCountsText(job: ImportJob): string {
  let line: string;
  const started = job.startedAt ? Date.parse(job.startedAt) : NaN;
  const ended = job.completedAt ? Date.parse(job.completedAt) : NaN;
  if (job.status === "completed" && !Number.isNaN(started) && !Number.isNaN(ended)) {
    line = `${grouped(job.processedItems)} processed in ${durationText(ended - started)}`;
  } else if (job.totalItems !== null) {
    line = `${grouped(job.processedItems)} / ${grouped(job.totalItems)} processed`;
  } else if (job.estimatedTotalItems !== null) {
    line = `${grouped(job.processedItems)} / ≈ ${grouped(job.estimatedTotalItems)} processed`;
  } else {
    line = `${grouped(job.processedItems)} processed`;
  }
  return `${line} · ${importOutcomeText(job)}`;
}

// A finished import's line: what was written and every other count that
// is not zero.
export function importOutcomeText(job: ImportJob): string {
  const parts = [`${grouped(job.writtenItems)} written`];
  if (job.skippedItems > 0) parts.push(`${grouped(job.skippedItems)} skipped`);
  if (job.failedItems > 0) parts.push(`${grouped(job.failedItems)} failed`);
  if (job.invalidItems > 0) parts.push(`${grouped(job.invalidItems)} with invalid keys`);
  if (job.unknownItems > 0) parts.push(`${grouped(job.unknownItems)} unknown`);
  return parts.join(" · ");
}

// The panel's source card: a title and a line under it.
export function importSourceCard(job: ImportJob): { title: string; detail: string } {
  const total = job.totalItems ?? job.estimatedTotalItems;
  const countText = total !== null ? itemsText(total, job.totalItems === null) : null;
  const description = job.sourceDescription ?? "";
  switch (job.sourceKind) {
    case "dynamo-table": {
      const match = /\((arn:[^()]+)\)$/.exec(description);
      if (match) {
        const arn = match[1]!;
        const region = regionOfTableArn(arn) ?? "";
        return { title: tableNameOf(arn), detail: [region, countText].filter(Boolean).join(" · ") };
      }
      return { title: description, detail: ["DynamoDB table", countText].filter(Boolean).join(" · ") };
    }
    case "file":
      return { title: baseName(description), detail: ["Local file", countText].filter(Boolean).join(" · ") };
    case "s3": {
      const prefix = "arn:aws:s3:::";
      if (description.startsWith(prefix)) {
        const rest = description.slice(prefix.length);
        const slash = rest.indexOf("/");
        const bucket = slash >= 0 ? rest.slice(0, slash) : rest;
        const key = slash >= 0 ? rest.slice(slash + 1) : "";
        return { title: baseName(key) || bucket, detail: ["S3", bucket].join(" · ") };
      }
      return { title: description, detail: "S3" };
    }
    default:
      return { title: "JSON from the editor", detail: countText ?? "Editor" };
  }
}
