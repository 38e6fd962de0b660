// The kept operation log lines, newest first. The list is capped: past
// MAX_LOG_LINES the oldest lines drop, so a long session cannot grow the page
// without bound.

import type { GroupFilter, LogLine } from "./types";
import { isRecord } from "./values";

export const MAX_LOG_LINES = 10_000;

function randomId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

// A "backend-log" payload as stored: a new random id, and the arrival time
// when it carries no timestamp. Null for a payload that is no object.
export function receiveLogLine(payload: unknown, now: number = Date.now(), id: string = randomId()): LogLine | null {
  if (!isRecord(payload)) return null;
  const line = { ...payload, id } as LogLine;
  if (!isRecord(payload.timestamp)) {
    line.timestamp = { secs_since_epoch: Math.floor(now / 1000), nanos_since_epoch: (now % 1000) * 1_000_000 };
  }
  if (!isRecord(line.group)) line.group = { type: "unknown" };
  if (!isRecord(line.details)) line.details = { type: "unknown" };
  if (typeof line.level !== "string") line.level = "info";
  if (typeof line.operationType !== "string") line.operationType = "";
  return line;
}

export function addLogLine(logs: readonly LogLine[], line: LogLine, cap: number = MAX_LOG_LINES): LogLine[] {
  const next = [line, ...logs];
  if (next.length > cap) next.length = cap;
  return next;
}

// A table group removes that table's lines, an sql group those of its
// source; without a group every line goes.
export function clearLogLines(logs: readonly LogLine[], group?: GroupFilter | null): LogLine[] {
  if (!group) return [];
  return logs.filter((line) => !lineInGroup(line, group));
}

export function lineInGroup(line: LogLine, group: GroupFilter): boolean {
  if (group.type === "table") return line.group.type === "table" && line.group.arn === group.arn;
  return line.group.type === "sql" && line.group.sourceType === group.sourceType && line.group.sourceId === group.sourceId;
}
