// A cache of fixed-size row windows of a result too large to hold whole,
// fetched on demand as the visible rows move. Windows are kept in
// least-recently-used order; the visible ones are never evicted.

export type FetchWindow = (offset: number, limit: number) => Promise<readonly unknown[]>;

export interface WindowedRowCacheOptions {
  fetchWindow: FetchWindow;
  rowCount: number;
  windowSize?: number;
  maxCachedWindows?: number;
  overscanRows?: number;
  // Called after any window settles (loaded, failed) or is dropped.
  onChange?: () => void;
}

export type RowState =
  | { state: "loaded"; row: unknown }
  | { state: "loading" }
  | { state: "failed"; message: string };

interface WindowEntry {
  state: "loading" | "loaded" | "failed";
  rows: readonly unknown[];
  expected: number;
  message: string;
  promise: Promise<void> | null;
}

export const DEFAULT_WINDOW_SIZE = 200;
export const DEFAULT_MAX_CACHED_WINDOWS = 50;
export const DEFAULT_OVERSCAN_ROWS = 50;

export class WindowedRowCache {
  readonly windowSize: number;
  readonly maxCachedWindows: number;
  readonly overscanRows: number;
  private readonly fetchWindow: FetchWindow;
  private readonly onChange: (() => void) | undefined;
  private rowCountValue: number;
  // Insertion order is use order: the first key is the least recently used.
  private readonly windows = new Map<number, WindowEntry>();
  private visible: { start: number; end: number } = { start: 0, end: 0 };
  private disposed = false;

  constructor(options: WindowedRowCacheOptions) {
    this.fetchWindow = options.fetchWindow;
    this.rowCountValue = Math.max(0, options.rowCount);
    this.windowSize = Math.max(1, options.windowSize ?? DEFAULT_WINDOW_SIZE);
    this.maxCachedWindows = Math.max(1, options.maxCachedWindows ?? DEFAULT_MAX_CACHED_WINDOWS);
    this.overscanRows = Math.max(0, options.overscanRows ?? DEFAULT_OVERSCAN_ROWS);
    this.onChange = options.onChange;
  }

  get rowCount(): number {
    return this.rowCountValue;
  }

  // The window numbers currently held, least recently used first.
  cachedWindows(): number[] {
    return [...this.windows.keys()];
  }

  private expectedLength(window: number): number {
    return Math.max(0, Math.min(this.windowSize, this.rowCountValue - window * this.windowSize));
  }

  private visibleWindows(): Set<number> {
    const out = new Set<number>();
    if (this.rowCountValue === 0) return out;
    const first = Math.max(0, this.visible.start - this.overscanRows);
    const last = Math.min(this.rowCountValue - 1, this.visible.end - 1 + this.overscanRows);
    if (last < first) return out;
    for (let w = Math.floor(first / this.windowSize); w <= Math.floor(last / this.windowSize); w += 1) out.add(w);
    return out;
  }

  // Rows [start, end) are on screen: fetches what they and the overscan need.
  // Resolves when every needed window settled.
  setVisibleRange(start: number, end: number): Promise<void> {
    this.visible = { start: Math.max(0, start), end: Math.max(start, end) };
    return this.ensureVisible();
  }

  private ensureVisible(): Promise<void> {
    const waits: Promise<void>[] = [];
    for (const window of this.visibleWindows()) waits.push(this.ensureWindow(window));
    return Promise.all(waits).then(() => undefined);
  }

  private ensureWindow(window: number): Promise<void> {
    const expected = this.expectedLength(window);
    const entry = this.windows.get(window);
    if (entry) {
      this.touch(window, entry);
      if (entry.state === "loading") return entry.promise ?? Promise.resolve();
      if (entry.state === "failed") return Promise.resolve();
      // A window read while the result was still growing is read again.
      if (entry.rows.length >= expected) return Promise.resolve();
    }
    return this.load(window, expected);
  }

  private touch(window: number, entry: WindowEntry) {
    this.windows.delete(window);
    this.windows.set(window, entry);
  }

  private load(window: number, expected: number): Promise<void> {
    const entry: WindowEntry = { state: "loading", rows: [], expected, message: "", promise: null };
    this.windows.delete(window);
    this.windows.set(window, entry);
    entry.promise = this.fetchWindow(window * this.windowSize, expected).then(
      (rows) => {
        // Only the entry that started this fetch may take its answer.
        if (this.disposed || this.windows.get(window) !== entry) return;
        entry.state = "loaded";
        entry.rows = rows;
        entry.promise = null;
        this.evict();
        this.onChange?.();
      },
      (error: unknown) => {
        if (this.disposed || this.windows.get(window) !== entry) return;
        entry.state = "failed";
        entry.message = error instanceof Error ? error.message : typeof error === "string" ? error : "Failed to load rows";
        entry.promise = null;
        this.onChange?.();
      },
    );
    return entry.promise;
  }

  private evict() {
    if (this.windows.size <= this.maxCachedWindows) return;
    const keep = this.visibleWindows();
    for (const [window, entry] of this.windows) {
      if (this.windows.size <= this.maxCachedWindows) break;
      if (keep.has(window) || entry.state === "loading") continue;
      this.windows.delete(window);
    }
  }

  getRow(index: number): RowState {
    const window = Math.floor(index / this.windowSize);
    const entry = this.windows.get(window);
    if (!entry) return { state: "loading" };
    if (entry.state === "failed") return { state: "failed", message: entry.message };
    const row = entry.rows[index - window * this.windowSize];
    if (entry.state === "loading" || row === undefined) return { state: "loading" };
    return { state: "loaded", row };
  }

  // The result now has `rowCount` rows: windows past the end are dropped and
  // the visible ones fetched again as needed. Also what starts the first
  // reads of a cache made with its rows already counted: the rows at the top
  // are fetched before the grid has measured which of them it shows.
  setRowCount(rowCount: number): Promise<void> {
    const next = Math.max(0, rowCount);
    if (next === this.rowCountValue) return this.ensureVisible();
    this.rowCountValue = next;
    const windowsNeeded = Math.ceil(next / this.windowSize);
    for (const window of [...this.windows.keys()]) {
      if (window >= windowsNeeded) this.windows.delete(window);
    }
    this.onChange?.();
    return this.ensureVisible();
  }

  // Forgets failed windows and fetches the visible ones again.
  retry(): Promise<void> {
    for (const [window, entry] of [...this.windows]) {
      if (entry.state === "failed") this.windows.delete(window);
    }
    return this.ensureVisible();
  }

  dispose() {
    this.disposed = true;
    this.windows.clear();
  }
}
