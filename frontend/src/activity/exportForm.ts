// The export form of activity rows (download and "Copy activity") and the
// download's file name. Numbers a double cannot hold are written as their
// exact decimal digits in a string, so no reader rounds them.

import { isLosslessNumber, isSafeNumber } from "lossless-json";

import { callErrorCause } from "./cause";
import type { ActivityRow, Aggregate, AwsCallRecord, LogLine } from "./types";

export interface ExportedCall {
  callId: string;
  parentId: unknown;
  flowId: unknown;
  tabId: unknown;
  service: unknown;
  operation: unknown;
  phase: unknown;
  profile: unknown;
  region: unknown;
  resource: unknown;
  startedAt: unknown;
  finishedAt: unknown;
  durationMs: unknown;
  attemptCount: unknown;
  requestSummary: unknown;
  resultSummary: unknown;
  error: {
    message: string | null;
    awsErrorCode: unknown;
    awsRequestId: unknown;
    httpStatus: unknown;
    sourceService: unknown;
    sourceOperation: unknown;
    failureKind: unknown;
  } | null;
}

export interface ExportedRow {
  id: string;
  kind: ActivityRow["kind"];
  timestampMs: number;
  aggregate: Aggregate | null;
  log: LogLine | null;
  awsCall: ExportedCall | null;
  children: ExportedRow[];
}

const orNull = (value: unknown) => (value === undefined ? null : value);

export function exportCall(call: AwsCallRecord): ExportedCall {
  const error = call.error;
  return {
    callId: call.callId,
    parentId: orNull(call.parentId),
    flowId: orNull(call.flowId),
    tabId: orNull(call.tabId),
    service: orNull(call.service),
    operation: orNull(call.operation),
    phase: orNull(call.phase),
    profile: orNull(call.profile),
    region: orNull(call.region),
    resource: orNull(call.resource),
    startedAt: orNull(call.startedAt),
    finishedAt: orNull(call.finishedAt),
    durationMs: orNull(call.durationMs),
    attemptCount: orNull(call.attemptCount),
    requestSummary: orNull(call.requestSummary),
    resultSummary: orNull(call.resultSummary),
    error: error
      ? {
          message: callErrorCause(error),
          awsErrorCode: orNull(error.awsErrorCode),
          awsRequestId: orNull(error.awsRequestId),
          httpStatus: orNull(error.httpStatus),
          sourceService: orNull(error.sourceService),
          sourceOperation: orNull(error.sourceOperation),
          failureKind: orNull(error.failureKind),
        }
      : null,
  };
}

export function exportRow(row: ActivityRow): ExportedRow {
  return {
    id: row.id,
    kind: row.kind,
    timestampMs: row.timeMs,
    aggregate: row.kind === "groupedTableOperation" ? row.aggregate : null,
    log: row.kind === "awsCall" ? null : row.log,
    awsCall: row.kind === "operationLog" ? null : exportCall(row.call),
    children: row.kind === "groupedTableOperation" ? row.children.map(exportRow) : [],
  };
}

// A copy of `value` that plain JSON writes exactly: unsafe numbers and
// bigints as decimal strings.
export function exactJsonValue(value: unknown): unknown {
  if (isLosslessNumber(value)) return isSafeNumber(value.value) ? Number(value.value) : value.value;
  if (typeof value === "bigint") return value.toString();
  if (Array.isArray(value)) return value.map(exactJsonValue);
  if (typeof value === "object" && value !== null) {
    const out: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) out[key] = exactJsonValue(item);
    return out;
  }
  return value;
}

// JSON text with two-space indentation, big numbers as decimal strings.
export function exportJson(value: unknown): string {
  return JSON.stringify(exactJsonValue(value), null, 2);
}

export function activityExportText(rows: readonly ActivityRow[]): string {
  return exportJson(rows.map(exportRow));
}

export function activityFileName(now: Date): string {
  return `corvabel-activity-${now.toISOString()}.json`;
}
