// Run numbers of each SQL tab, kept outside the screen so that a screen
// shown again continues the count and a tab closed while a run is out makes
// that run's late answer stale (it is then released, never shown). Small on
// purpose: the tab provider imports it at start.

const latestRun = new Map<string, number>();

export function nextSqlRun(tabId: string): number {
  const next = (latestRun.get(tabId) ?? 0) + 1;
  latestRun.set(tabId, next);
  return next;
}

export function isLatestSqlRun(tabId: string, run: number): boolean {
  return latestRun.get(tabId) === run;
}

// Every run of the tab still out becomes stale.
export function abandonSqlTabRuns(tabId: string): void {
  nextSqlRun(tabId);
}

// Result files an export is reading: their release waits for the export.
const exporting = new Map<string, number>();
const releaseAfterExport = new Map<string, () => void>();

export function beginResultExport(path: string): void {
  exporting.set(path, (exporting.get(path) ?? 0) + 1);
}

export function endResultExport(path: string): void {
  const left = (exporting.get(path) ?? 1) - 1;
  if (left > 0) {
    exporting.set(path, left);
    return;
  }
  exporting.delete(path);
  const release = releaseAfterExport.get(path);
  releaseAfterExport.delete(path);
  release?.();
}

// Releases a result file now, or when the export reading it ends; once.
export function releaseWhenIdle(path: string, release: () => void): void {
  if (exporting.has(path)) {
    releaseAfterExport.set(path, release);
    return;
  }
  release();
}
