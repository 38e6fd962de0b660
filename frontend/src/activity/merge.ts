// The activity list: log lines and AWS calls taken by scope, each DynamoDB
// page line joined with its call (by request id, else by time when that is
// unambiguous), the pages of one read grouped, filtered by the search text
// and sorted newest first.

import type {
  ActivityRow,
  Aggregate,
  AwsCallRecord,
  GroupFilter,
  GroupedRow,
  LogLine,
  MergedRow,
  ScopeMode,
} from "./types";
import { lineInGroup } from "./logs";
import { callRequestId, flatten, isRecord, isValidRequestId, logTime, numberOf, recordTime } from "./values";

export const TIME_MATCH_WINDOW_MS = 5_000;

export interface MergeInput {
  logs: readonly LogLine[];
  awsCalls: readonly AwsCallRecord[];
  groupFilters?: readonly GroupFilter[] | undefined;
  operationTypes?: readonly string[] | undefined;
  activeTabId?: string | null | undefined;
  scopeMode?: ScopeMode | undefined;
  search?: string | undefined;
}

const UNSCOPED_SERVICES = new Set(["sts", "sso", "ssoOidc", "signIn"]);

// The call operation of a DynamoDB page line, or null for any other line.
export function pageOperation(log: LogLine): "Query" | "Scan" | null {
  if (log.group?.type !== "table" || log.details?.type !== "tableOperation") return null;
  if (log.operationType === "query") return "Query";
  if (log.operationType === "scan") return "Scan";
  return null;
}

function joinLower(parts: unknown[]): string {
  return parts
    .filter((part) => part !== null && part !== undefined && part !== "")
    .map((part) => String(part))
    .join(" ")
    .toLowerCase();
}

// Search texts are computed once per record object (records never change in
// place: an update replaces the object).
const logTexts = new WeakMap<LogLine, string>();
const callTexts = new WeakMap<AwsCallRecord, string>();

export function logSearchText(log: LogLine): string {
  const cached = logTexts.get(log);
  if (cached !== undefined) return cached;
  const group = log.group ?? { type: "" };
  const details = log.details ?? { type: "" };
  const parts: unknown[] = [log.id, log.level, log.operationType, log.requestId, details.type];
  if (group.type === "table") parts.push(group.arn);
  else if (group.type === "sql")
    parts.push(group.sourceType, group.sourceId, group.tableArn, group.tableName, group.database, group.engine, group.schema);
  else if (group.type === "auth") parts.push(group.profile);
  else parts.push(group.type);
  if (details.type === "sqlOperation") parts.push(details.sql);
  else if (details.type === "tableOperation") {
    const filter = isRecord(details.filterExpression) ? details.filterExpression.expression : details.filterExpression;
    parts.push(details.indexName, filter, details.error?.message, details.error?.aws_error_type, ...flatten(details.params));
  } else parts.push(...flatten(details));
  const text = joinLower(parts);
  logTexts.set(log, text);
  return text;
}

export function callSearchText(call: AwsCallRecord): string {
  const cached = callTexts.get(call);
  if (cached !== undefined) return cached;
  const error = call.error ?? {};
  const text = joinLower([
    call.callId,
    call.service,
    call.operation,
    call.phase,
    call.profile,
    call.region,
    call.resource,
    callRequestId(call),
    error.message,
    error.userMessage,
    error.awsErrorCode,
    error.awsRequestId,
    error.sourceService,
    error.sourceOperation,
    ...flatten(call.requestSummary),
    ...flatten(call.resultSummary),
  ]);
  callTexts.set(call, text);
  return text;
}

// What the matching reads of a line or call, worked out once per record.
interface LineInfo {
  operation: "Query" | "Scan" | null;
  time: number;
  key: string;
  requestId: string | null;
}
interface CallInfo {
  time: number;
  key: string;
  requestId: string | null;
}
const lineInfos = new WeakMap<LogLine, LineInfo>();
const callInfos = new WeakMap<AwsCallRecord, CallInfo>();

function lineInfo(log: LogLine): LineInfo {
  let info = lineInfos.get(log);
  if (!info) {
    const operation = pageOperation(log);
    info = {
      operation,
      time: logTime(log),
      key: operation === null ? "" : `${operation}\u0000${String(log.group.arn)}`,
      requestId: isValidRequestId(log.requestId) ? log.requestId : null,
    };
    lineInfos.set(log, info);
  }
  return info;
}

function callInfo(call: AwsCallRecord): CallInfo {
  let info = callInfos.get(call);
  if (!info) {
    info = { time: recordTime(call), key: `${String(call.operation)}\u0000${String(call.resource)}`, requestId: callRequestId(call) };
    callInfos.set(call, info);
  }
  return info;
}

function takeLogs(input: MergeInput): LogLine[] {
  if (input.scopeMode === "active-tab-only") return [];
  const filters = input.groupFilters ?? [];
  const types = input.operationTypes ? new Set(input.operationTypes) : null;
  return input.logs.filter(
    (line) =>
      (filters.length === 0 || filters.some((filter) => lineInGroup(line, filter))) &&
      (types === null || types.has(line.operationType)),
  );
}

function takeCalls(input: MergeInput): AwsCallRecord[] {
  const active = input.activeTabId ?? null;
  if (input.scopeMode === "active-tab-only") {
    return active === null ? [] : input.awsCalls.filter((call) => call.tabId === active);
  }
  if (active === null) return [...input.awsCalls];
  const tableArns = new Set(
    (input.groupFilters ?? []).flatMap((filter) => (filter.type === "table" ? [filter.arn] : [])),
  );
  return input.awsCalls.filter((call) => {
    if (call.tabId === active) return true;
    if (typeof call.tabId === "string" && call.tabId !== "") return false;
    const resource = call.resource;
    if (typeof resource !== "string" || resource === "") return true;
    if (UNSCOPED_SERVICES.has(String(call.service))) return true;
    return tableArns.has(resource);
  });
}

// The index of the first element of `sorted` whose time is at least `time`.
function lowerBound<T>(sorted: readonly T[], time: number, timeOf: (item: T) => number): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (timeOf(sorted[mid]!) < time) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Pairs of a page line and its call.
function matchPages(logs: readonly LogLine[], calls: readonly AwsCallRecord[]): Map<LogLine, AwsCallRecord> {
  const pairs = new Map<LogLine, AwsCallRecord>();
  const matched = new Set<AwsCallRecord>();
  const dynamo = calls.filter((call) => call.service === "dynamodb");
  if (dynamo.length === 0) return pairs;

  // By request id: exactly one unmatched call of the page's operation.
  const byRequestId = new Map<string, AwsCallRecord[]>();
  for (const call of dynamo) {
    const id = callInfo(call).requestId;
    if (id === null) continue;
    const list = byRequestId.get(id);
    if (list) list.push(call);
    else byRequestId.set(id, [call]);
  }
  const timeless: Array<{ line: LogLine; info: LineInfo }> = [];
  for (const line of logs) {
    const info = lineInfo(line);
    if (info.operation === null) continue;
    if (info.requestId === null) {
      timeless.push({ line, info });
      continue;
    }
    const candidates = (byRequestId.get(info.requestId) ?? []).filter(
      (call) => call.operation === info.operation && !matched.has(call),
    );
    if (candidates.length === 1) {
      pairs.set(line, candidates[0]!);
      matched.add(candidates[0]!);
    }
  }

  // By time, only when unambiguous both ways: one call of that table and
  // operation within the window of the line, and one such line (this one)
  // within the window of the call.
  const callsByKey = new Map<string, Array<{ call: AwsCallRecord; time: number }>>();
  for (const call of dynamo) {
    if (call.operation !== "Query" && call.operation !== "Scan") continue;
    const info = callInfo(call);
    const list = callsByKey.get(info.key);
    if (list) list.push({ call, time: info.time });
    else callsByKey.set(info.key, [{ call, time: info.time }]);
  }
  const linesByKey = new Map<string, number[]>();
  const candidates: Array<{ line: LogLine; info: LineInfo }> = [];
  for (const entry of timeless) {
    const info = entry.info;
    if (!callsByKey.has(info.key)) continue;
    candidates.push(entry);
    const list = linesByKey.get(info.key);
    if (list) list.push(info.time);
    else linesByKey.set(info.key, [info.time]);
  }
  for (const list of callsByKey.values()) list.sort((a, b) => a.time - b.time);
  for (const list of linesByKey.values()) list.sort((a, b) => a - b);
  for (const { line, info } of candidates) {
    const { key, time } = info;
    const sorted = callsByKey.get(key)!;
    const near: AwsCallRecord[] = [];
    for (let i = lowerBound(sorted, time - TIME_MATCH_WINDOW_MS, (c) => c.time); i < sorted.length; i++) {
      const entry = sorted[i]!;
      if (entry.time > time + TIME_MATCH_WINDOW_MS) break;
      if (!matched.has(entry.call)) near.push(entry.call);
      if (near.length > 1) break;
    }
    if (near.length !== 1) continue;
    const call = near[0]!;
    const callTime = callInfo(call).time;
    const lineTimes = linesByKey.get(key)!;
    const from = lowerBound(lineTimes, callTime - TIME_MATCH_WINDOW_MS, (t) => t);
    const to = lowerBound(lineTimes, callTime + TIME_MATCH_WINDOW_MS + 1, (t) => t);
    if (to - from !== 1) continue;
    pairs.set(line, call);
    matched.add(call);
  }
  return pairs;
}

function isFailedChild(row: MergedRow): boolean {
  return row.log.level === "error" || row.call.phase === "failed" || row.call.phase === "skipped" || row.call.phase === "cancelled";
}

function hasKey(value: unknown): boolean {
  return value !== null && value !== undefined && value !== "";
}

export function aggregateOf(children: readonly MergedRow[]): Aggregate {
  const newest = children[children.length - 1];
  const summary = newest && isRecord(newest.call.resultSummary) ? newest.call.resultSummary : null;
  return {
    pageCount: children.length,
    totalItems: children.reduce((sum, row) => sum + (numberOf(row.log.details.itemsCount) ?? 0), 0),
    totalScanned: children.reduce((sum, row) => sum + (numberOf(row.log.details.scannedCount) ?? 0), 0),
    totalDurationMs: children.reduce(
      (sum, row) => sum + (numberOf(row.log.durationMs) ?? numberOf(row.call.durationMs) ?? 0),
      0,
    ),
    hasMorePages: newest !== undefined && (hasKey(newest.log.details.lastEvaluatedKey) || hasKey(summary?.lastEvaluatedKey)),
    failedCount: children.filter(isFailedChild).length,
  };
}

function groupPages(rows: ActivityRow[]): ActivityRow[] {
  const groups = new Map<string, MergedRow[]>();
  for (const row of rows) {
    if (row.kind !== "mergedTableOperation") continue;
    const parent = row.call.parentId;
    if (typeof parent !== "string" || parent === "" || row.call.service !== "dynamodb") continue;
    if (row.call.operation !== lineInfo(row.log).operation) continue;
    const list = groups.get(parent);
    if (list) list.push(row);
    else groups.set(parent, [row]);
  }
  const replaced = new Map<ActivityRow, GroupedRow | null>();
  for (const [parent, members] of groups) {
    if (members.length < 2) continue;
    const children = [...members].sort((a, b) => a.timeMs - b.timeMs);
    const oldest = children[0]!;
    const failed = children.find(isFailedChild);
    const grouped: GroupedRow = {
      kind: "groupedTableOperation",
      id: `grouped:${parent}`,
      timeMs: children[children.length - 1]!.timeMs,
      searchText: children.map((child) => child.searchText).join(" "),
      log: oldest.log,
      call: (failed ?? oldest).call,
      children,
      aggregate: aggregateOf(children),
    };
    replaced.set(members[0]!, grouped);
    for (const member of members.slice(1)) replaced.set(member, null);
  }
  if (replaced.size === 0) return rows;
  const out: ActivityRow[] = [];
  for (const row of rows) {
    const swap = replaced.get(row);
    if (swap === undefined) out.push(row);
    else if (swap !== null) out.push(swap);
  }
  return out;
}

// A line or call alone makes the same row every time: kept per record, so a
// new event does not rebuild ten thousand rows (and drawn rows stay equal).
const logRows = new WeakMap<LogLine, ActivityRow>();
const callRows = new WeakMap<AwsCallRecord, ActivityRow>();

function logRow(log: LogLine): ActivityRow {
  let row = logRows.get(log);
  if (!row) {
    row = { kind: "operationLog", id: `log:${log.id}`, timeMs: lineInfo(log).time, searchText: logSearchText(log), log };
    logRows.set(log, row);
  }
  return row;
}

function callRow(call: AwsCallRecord): ActivityRow {
  let row = callRows.get(call);
  if (!row) {
    row = { kind: "awsCall", id: `aws:${call.callId}`, timeMs: callInfo(call).time, searchText: callSearchText(call), call };
    callRows.set(call, row);
  }
  return row;
}

export function mergeActivity(input: MergeInput): ActivityRow[] {
  const logs = takeLogs(input);
  const calls = takeCalls(input);
  const pairs = matchPages(logs, calls);
  const matchedCalls = new Set(pairs.values());
  const rows: ActivityRow[] = [];
  for (const log of logs) {
    const call = pairs.get(log);
    if (call) {
      rows.push({
        kind: "mergedTableOperation",
        id: `merged:${log.id}:${call.callId}`,
        timeMs: Math.max(lineInfo(log).time, callInfo(call).time),
        searchText: `${logSearchText(log)} ${callSearchText(call)}`,
        log,
        call,
      });
    } else {
      rows.push(logRow(log));
    }
  }
  for (const call of calls) {
    if (!matchedCalls.has(call)) rows.push(callRow(call));
  }
  const grouped = pairs.size > 1 ? groupPages(rows) : rows;
  const search = (input.search ?? "").trim().toLowerCase();
  const shown = search === "" ? grouped : grouped.filter((row) => row.searchText.includes(search));
  return [...shown].sort((a, b) => b.timeMs - a.timeMs);
}
