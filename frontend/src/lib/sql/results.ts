// The small rules every SQL result screen shares: the row limit, the names
// of result columns as record keys, and the summary line under the editor.

import { markedCellText } from "../grid/cellText";

export const MAX_ROWS_OPTIONS = [
  "100 rows",
  "500 rows",
  "1,000 rows",
  "5,000 rows",
  "10,000 rows",
  "50,000 rows",
  "100,000 rows",
  "500,000 rows",
] as const;

export const DEFAULT_MAX_ROWS = 100;

// The row limit an option text (or a typed number) stands for: its digits
// read as one whole number; no number counts as the default, below 1 as 1.
export function parseMaxRows(text: string | number | null | undefined): number {
  if (typeof text === "number") {
    if (!Number.isFinite(text)) return DEFAULT_MAX_ROWS;
    return Math.max(1, Math.trunc(text));
  }
  const match = /^\s*(-?[\d,]+)/.exec(text ?? "");
  if (!match) return DEFAULT_MAX_ROWS;
  const value = Number.parseInt(match[1]!.replace(/,/g, ""), 10);
  if (!Number.isFinite(value)) return DEFAULT_MAX_ROWS;
  return Math.max(1, value);
}

// The option text of a limit, when it is one of the offered ones.
export function maxRowsLabel(maxRows: number): string {
  return `${maxRows.toLocaleString("en-US")} rows`;
}

// Record keys for result columns: an empty name becomes "col_<index>", a
// repeated one gets "_2", "_3" ... in order.
export function uniqueColumnNames(columns: readonly string[]): string[] {
  const used = new Set<string>();
  const out: string[] = [];
  columns.forEach((column, index) => {
    const base = column === "" ? `col_${index}` : column;
    let name = base;
    for (let n = 2; used.has(name); n += 1) name = `${base}_${n}`;
    used.add(name);
    out.push(name);
  });
  return out;
}

export function formatElapsed(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  return `${(ms / 1000).toFixed(1)}s`;
}

export function formatBytesScanned(bytes: number): string {
  if (bytes < 1000) return `${bytes} byte${bytes === 1 ? "" : "s"} scanned`;
  if (bytes < 1e6) return `${(bytes / 1e3).toFixed(1)} KB scanned`;
  if (bytes < 1e9) return `${(bytes / 1e6).toFixed(1)} MB scanned`;
  return `${(bytes / 1e9).toFixed(1)} GB scanned`;
}

export interface SummaryInput {
  rowCount: number;
  elapsedMs: number;
  bytesScanned?: number | null;
}

export function resultSummary(result: SummaryInput | null | undefined): string {
  if (!result) return "Run a query to preview results.";
  const parts = [
    `${result.rowCount.toLocaleString("en-US")} row${result.rowCount === 1 ? "" : "s"}`,
    formatElapsed(result.elapsedMs),
  ];
  if (result.bytesScanned !== undefined && result.bytesScanned !== null) parts.push(formatBytesScanned(result.bytesScanned));
  return parts.join(" · ");
}

// A value the reader could not turn into one the screens show (a type or a
// layout it does not know, storage it does not expect): it stands in the
// value's place with the reason, shown marked in a grid, as its text in a
// JSON view or a copy, and never written into a saved file as data.
export class UnreadableValue {
  constructor(readonly reason: string) {}

  toString(): string {
    return markedCellText(this.reason);
  }

  toJSON(): string {
    return this.toString();
  }
}

// Why `records` cannot be saved as data: the first value in them that could
// not be read; null when every value was.
export function unsavableReason(records: readonly Record<string, unknown>[]): string | null {
  for (const record of records) {
    for (const [name, value] of Object.entries(record)) {
      if (value instanceof UnreadableValue) return `The value in column "${name}" cannot be read: ${value.reason}`;
    }
  }
  return null;
}

// Text of a result cell: null "null", a missing value empty, text as is,
// numbers, booleans and big integers as text, anything else compact JSON
// (big integers inside kept exact).
export function cellText(value: unknown): string {
  if (value === null) return "null";
  if (value instanceof UnreadableValue) return value.toString();
  if (value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean" || typeof value === "bigint") return String(value);
  if (isLosslessNumber(value)) return value.toString();
  return compactJson(value);
}

function isLosslessNumber(value: unknown): value is { isLosslessNumber: true; toString(): string } {
  return typeof value === "object" && value !== null && (value as { isLosslessNumber?: unknown }).isLosslessNumber === true;
}

// JSON with bigints written as exact numbers.
export function compactJson(value: unknown, indent?: number): string {
  const text = JSON.stringify(
    value,
    (_key, v: unknown) => (typeof v === "bigint" ? `\u0000bigint:${v.toString()}\u0000` : v),
    indent,
  );
  if (text === undefined) return "";
  return text.replace(/"\\u0000bigint:(-?\d+)\\u0000"/g, "$1");
}

// The name of an exported or saved result file: the table of the ARN
// (after its last "/", characters other than letters, digits, "-" and "_"
// replaced), "_", the current UTC time with ":" and "." replaced, and the
// format's extension.
export function resultFileName(tableArn: string | null | undefined, format: "csv" | "json", now: Date): string {
  let base = "table";
  if (tableArn) {
    const tail = tableArn.slice(tableArn.lastIndexOf("/") + 1);
    if (tail !== "") base = tail.replace(/[^A-Za-z0-9_-]/g, "_");
  }
  return `${base}_${now.toISOString().replace(/[:.]/g, "-")}.${format}`;
}
