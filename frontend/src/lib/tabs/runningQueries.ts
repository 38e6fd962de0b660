// The Athena query each tab has running, so Cancel and closing the tab can
// stop it. One entry per tab; an entry is removed only by the run that made
// it, and closing the tab marks it so a late result is released, not kept.

export interface RunningQuery {
  profileName: string;
  region: string;
  queryExecutionId: string;
  tabId: string;
  flowId: string;
  // Set when the tab closed while the query ran.
  abandoned?: boolean;
}

const running = new Map<string, RunningQuery>();
// How often each tab was closed: a run that began before a close and had no
// entry yet (its start still out) learns of it from a changed count.
const closes = new Map<string, number>();

export function tabCloseCount(tabId: string): number {
  return closes.get(tabId) ?? 0;
}

export function registerRunningQuery(entry: RunningQuery): RunningQuery {
  const stored = { ...entry };
  running.set(entry.tabId, stored);
  return stored;
}

export function runningQuery(tabId: string): RunningQuery | undefined {
  return running.get(tabId);
}

export function removeRunningQuery(entry: RunningQuery): void {
  if (running.get(entry.tabId)?.queryExecutionId === entry.queryExecutionId) running.delete(entry.tabId);
}

// The tab is gone: its entry is marked and dropped; the caller stops the query.
export function abandonRunningQuery(tabId: string): RunningQuery | undefined {
  closes.set(tabId, tabCloseCount(tabId) + 1);
  const entry = running.get(tabId);
  if (!entry) return undefined;
  entry.abandoned = true;
  running.delete(tabId);
  return entry;
}
