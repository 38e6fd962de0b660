import { isLosslessNumber } from "lossless-json";

import type { AwsCallRecord, LogLine } from "./types";

// A plain number of a payload value: numbers, LosslessNumbers and numeric
// texts; null for anything else.
export function numberOf(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "bigint") return Number(value);
  if (isLosslessNumber(value)) {
    const n = Number(value.value);
    return Number.isFinite(n) ? n : null;
  }
  if (typeof value === "string" && value.trim() !== "") {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

// The exact text of a number (digits as received), or null.
export function numberText(value: unknown): string | null {
  if (typeof value === "number") return Number.isFinite(value) ? String(value) : null;
  if (typeof value === "bigint") return value.toString();
  if (isLosslessNumber(value)) return value.value;
  return null;
}

export function isText(value: unknown): value is string {
  return typeof value === "string";
}

export function nonBlank(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) && !isLosslessNumber(value);
}

export function isActiveRecord(record: AwsCallRecord): boolean {
  return record.phase === "queued" || record.phase === "running";
}

// A call's time: its end, else its start; 0 when that does not parse.
export function recordTime(record: AwsCallRecord): number {
  const text = record.finishedAt ?? record.startedAt;
  if (typeof text !== "string") return 0;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? 0 : ms;
}

// A log line's time in ms: seconds × 1000 + whole milliseconds of the nanos.
export function logTime(log: LogLine): number {
  const secs = numberOf(log.timestamp?.secs_since_epoch) ?? 0;
  const nanos = numberOf(log.timestamp?.nanos_since_epoch) ?? 0;
  return secs * 1000 + Math.floor(nanos / 1_000_000);
}

export function isValidRequestId(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "" && value !== "unknown";
}

// The result summary's request id, else the error's.
export function callRequestId(call: AwsCallRecord): string | null {
  const summary = call.resultSummary;
  if (isRecord(summary) && isValidRequestId(summary.requestId)) return summary.requestId;
  if (isValidRequestId(call.error?.awsRequestId)) return call.error!.awsRequestId!;
  return null;
}

// Strings, numbers and booleans of a value, two levels deep, at most 12
// list items and 24 object values per level.
export function flatten(value: unknown, out: string[] = [], depth = 0): string[] {
  if (value === null || value === undefined) return out;
  if (typeof value === "string") {
    out.push(value);
    return out;
  }
  if (typeof value === "number" || typeof value === "boolean" || typeof value === "bigint") {
    out.push(String(value));
    return out;
  }
  if (isLosslessNumber(value)) {
    out.push(value.value);
    return out;
  }
  if (depth >= 2) return out;
  if (Array.isArray(value)) {
    for (const item of value.slice(0, 12)) flatten(item, out, depth + 1);
  } else if (typeof value === "object") {
    for (const item of Object.values(value).slice(0, 24)) flatten(item, out, depth + 1);
  }
  return out;
}
