// The console's row limit: absent means the default of 100, null sends
// queries as written.
export const DEFAULT_ROW_LIMIT = 100;
export const MAX_ROW_LIMIT = 500_000;
export const ROW_LIMIT_OPTIONS: Array<{ value: number | null; note?: string }> = [
  { value: 100, note: "default" },
  { value: 1000 },
  { value: 10_000 },
  { value: 100_000 },
  { value: 500_000, note: "maximum" },
  { value: null },
];
export const CUSTOM_LIMIT_ERROR = "Enter a whole number from 1 to 500,000.";

const grouped = new Intl.NumberFormat("en-US");

export function effectiveRowLimit(stored: unknown): number | null {
  if (stored === null) return null;
  if (typeof stored === "number" && Number.isInteger(stored) && stored >= 1 && stored <= MAX_ROW_LIMIT) return stored;
  return DEFAULT_ROW_LIMIT;
}

export function rowLimitLabel(limit: number | null): string {
  return limit === null ? "No limit" : `Limit ${grouped.format(limit)}`;
}

export function rowLimitValueText(limit: number | null): string {
  return limit === null ? "No limit" : grouped.format(limit);
}

export function rowLimitNote(limit: number | null): string {
  return limit === null
    ? "Queries are sent as written and return every matching row, unless your SQL has its own LIMIT."
    : `Added as LIMIT ${grouped.format(limit)} to each query when it's sent. Other statements go as written, and a LIMIT in your SQL wins.`;
}

// A typed custom limit: digits only, 1 to 500,000.
export function parseCustomLimit(text: string): number | { error: string } {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return { error: CUSTOM_LIMIT_ERROR };
  const value = Number(trimmed);
  return value >= 1 && value <= MAX_ROW_LIMIT ? value : { error: CUSTOM_LIMIT_ERROR };
}
