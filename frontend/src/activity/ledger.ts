// The kept AWS call records, as pure functions over the list: every change
// is followed by a prune to 500 records in all, 200 per tab and 200 per
// flow, newest first; calls still under way are always kept.

import type { AwsCallRecord } from "./types";
import { isActiveRecord, recordTime } from "./values";

export const MAX_RECORDS = 500;
export const MAX_RECORDS_PER_TAB = 200;
export const MAX_RECORDS_PER_FLOW = 200;

function idOf(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

export function pruneRecords(records: readonly AwsCallRecord[]): AwsCallRecord[] {
  const sorted = [...records].sort((a, b) => recordTime(b) - recordTime(a));
  const keep = new Set<AwsCallRecord>();
  const perTab = new Map<string, number>();
  const perFlow = new Map<string, number>();
  const count = (record: AwsCallRecord) => {
    keep.add(record);
    const tab = idOf(record.tabId);
    const flow = idOf(record.flowId);
    if (tab !== null) perTab.set(tab, (perTab.get(tab) ?? 0) + 1);
    if (flow !== null) perFlow.set(flow, (perFlow.get(flow) ?? 0) + 1);
  };
  for (const record of sorted) if (isActiveRecord(record)) count(record);
  for (const record of sorted) {
    if (isActiveRecord(record)) continue;
    if (keep.size >= MAX_RECORDS) break;
    const tab = idOf(record.tabId);
    const flow = idOf(record.flowId);
    if (tab !== null && (perTab.get(tab) ?? 0) >= MAX_RECORDS_PER_TAB) continue;
    if (flow !== null && (perFlow.get(flow) ?? 0) >= MAX_RECORDS_PER_FLOW) continue;
    count(record);
  }
  return sorted.filter((record) => keep.has(record));
}

// The record merged into the one with its call id (its fields over the old
// ones), or added; then pruned.
export function upsertRecord(records: readonly AwsCallRecord[], record: AwsCallRecord): AwsCallRecord[] {
  const index = records.findIndex((old) => old.callId === record.callId);
  const next = [...records];
  if (index >= 0) next[index] = { ...records[index]!, ...record };
  else next.push(record);
  return pruneRecords(next);
}

export interface ClearScope {
  tabId?: string | null;
  flowId?: string | null;
  resource?: string | null;
}

// Without a scope only the active records stay. With one, a finished record
// goes when the given tab and flow ids both equal its own, or, when a
// resource is given, when it has no tab id and that resource.
export function clearRecords(records: readonly AwsCallRecord[], scope?: ClearScope): AwsCallRecord[] {
  const tabId = idOf(scope?.tabId);
  const flowId = idOf(scope?.flowId);
  const resource = idOf(scope?.resource);
  if (tabId === null && flowId === null && resource === null) return records.filter(isActiveRecord);
  const matches = (record: AwsCallRecord) =>
    ((tabId !== null || flowId !== null) &&
      (tabId === null || record.tabId === tabId) &&
      (flowId === null || record.flowId === flowId)) ||
    (resource !== null && idOf(record.tabId) === null && record.resource === resource);
  return records.filter((record) => isActiveRecord(record) || !matches(record));
}
