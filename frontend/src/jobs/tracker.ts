// The rules shared by the truncate, export and import panels: which summary
// of a job wins over the one on screen, the progress history behind the
// time-left estimate, and the number texts of the panels. Pure: the hook in
// useJobTracker.ts drives them.

export type JobStatus = "queued" | "running" | "cancelling" | "cancelled" | "completed" | "failed";

const RANKS: Record<string, number> = { queued: 0, running: 1, cancelling: 2, cancelled: 3, completed: 3, failed: 3 };

export function statusRank(status: string): number {
  return RANKS[status] ?? 3;
}

export function isActive(status: string): boolean {
  return statusRank(status) < 3;
}

export const STATUS_BADGES: Record<JobStatus, string> = {
  queued: "Queued",
  running: "Running",
  cancelling: "Cancelling",
  cancelled: "Cancelled",
  completed: "Completed",
  failed: "Failed",
};

export function statusBadge(status: string): string {
  return STATUS_BADGES[status as JobStatus] ?? status;
}

// What the tracker needs of any job, whatever its kind.
export interface TrackedJob {
  jobId: string;
  tableArn: string;
  status: string;
  createdAt: string | null;
  acknowledgedAt: string | null;
}

export interface Sample {
  at: number;
  measure: number;
}

export interface TrackerState<J extends TrackedJob> {
  job: J | null;
  history: Sample[];
}

export interface JobKind<J extends TrackedJob> {
  progress: (job: J) => readonly (number | null | undefined)[];
  measure: (job: J) => number;
}

const HISTORY_WINDOW_MS = 60_000;
const HISTORY_LIMIT = 10;

// Creation times compared as instants; as text when either does not parse.
function createdBefore(candidate: string | null, current: string | null): boolean {
  const a = candidate ?? "";
  const b = current ?? "";
  const ta = Date.parse(a);
  const tb = Date.parse(b);
  if (Number.isNaN(ta) || Number.isNaN(tb)) return a < b;
  return ta < tb;
}

function progressWentDown(next: readonly (number | null | undefined)[], current: readonly (number | null | undefined)[]): boolean {
  const length = Math.max(next.length, current.length);
  for (let i = 0; i < length; i++) {
    if ((next[i] ?? 0) < (current[i] ?? 0)) return true;
  }
  return false;
}

// Whether `next` replaces the job on screen. A copy of another table is
// never taken; an older job of the same table (created earlier) never
// replaces a newer one; for the same job the status never goes back and,
// at the same status, no counter goes down.
export function accepts<J extends TrackedJob>(kind: JobKind<J>, tableArn: string, current: J | null, next: J): boolean {
  if (next.tableArn !== tableArn) return false;
  if (!current) return true;
  if (next.jobId !== current.jobId) return !createdBefore(next.createdAt, current.createdAt);
  if (current.acknowledgedAt && !next.acknowledgedAt) return false;
  const rankNext = statusRank(next.status);
  const rankCurrent = statusRank(current.status);
  if (rankNext !== rankCurrent) return rankNext > rankCurrent;
  return !progressWentDown(kind.progress(next), kind.progress(current));
}

// The state after `next` arrived at `now`: unchanged when refused.
export function applySnapshot<J extends TrackedJob>(
  kind: JobKind<J>,
  tableArn: string,
  state: TrackerState<J>,
  next: J,
  now: number,
): TrackerState<J> {
  if (!accepts(kind, tableArn, state.job, next)) return state;
  const sample = { at: now, measure: kind.measure(next) };
  if (state.job && state.job.jobId === next.jobId) {
    const kept = [...state.history, sample].filter((s) => now - s.at <= HISTORY_WINDOW_MS).slice(-HISTORY_LIMIT);
    return { job: next, history: kept };
  }
  return { job: next, history: [sample] };
}

// "12 s remaining" and the like, from the history's rate; null when no
// estimate can be made.
export function timeLeftText(active: boolean, total: number | null | undefined, history: readonly Sample[]): string | null {
  if (!active || !total || total <= 0 || history.length < 2) return null;
  const first = history[0]!;
  const last = history[history.length - 1]!;
  const measured = last.measure - first.measure;
  const seconds = (last.at - first.at) / 1000;
  if (measured <= 0 || seconds <= 0) return null;
  const left = Math.max(total - last.measure, 0) / (measured / seconds);
  if (left < 60) return `${Math.max(1, Math.round(left))}s remaining`;
  if (left < 3600) return `${Math.round(left / 60)}m remaining`;
  return `${(left / 3600).toFixed(1)}h remaining`;
}

// Counts are exact, with en-US grouping: 1234 → "1,234". A rounded count
// ("1.2K / 1.2K deleted") reads as done before it is.
export function grouped(value: number): string {
  return value.toLocaleString("en-US");
}

export function clampPercent(value: number | null | undefined, max = 100): number {
  const number = typeof value === "number" && Number.isFinite(value) ? value : 0;
  return Math.min(Math.max(number, 0), max);
}

// Job summaries arrive with numbers as plain numbers (or, past 2^53, as exact
// texts): counters read as numbers, absent ones as null.
export function count(value: unknown): number | null {
  if (typeof value === "number") return value;
  if (value !== null && typeof value === "object" && "toString" in value) {
    const parsed = Number(String(value));
    return Number.isFinite(parsed) ? parsed : null;
  }
  if (typeof value === "string" && value.trim() !== "") {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return null;
}

export function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

// "1.5 MB": one decimal in the largest unit of 1024 that fits.
export function byteSize(bytes: number | null | undefined): string {
  const value = typeof bytes === "number" && bytes > 0 ? bytes : 0;
  if (value === 0) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let unit = 0;
  let scaled = value;
  while (scaled >= 1024 && unit < units.length - 1) {
    scaled /= 1024;
    unit++;
  }
  return `${scaled.toFixed(1)} ${units[unit]}`;
}

// The last "/" segment of a table ARN: its name.
export function tableNameOfArn(arn: string | null | undefined): string | null {
  if (!arn) return null;
  const slash = arn.lastIndexOf("/");
  return slash >= 0 ? arn.slice(slash + 1) : null;
}
