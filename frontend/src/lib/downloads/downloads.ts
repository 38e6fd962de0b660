import { stringify } from "lossless-json";

import { stringifyJson } from "../ipc/json";

// File names and payloads of the downloads. The save commands write into
// the Downloads folder and make the name unique there; no other path is
// ever chosen here.

function safeNamePart(text: string): string {
  return text.replace(/[^A-Za-z0-9_-]/g, "_");
}

// The current time in ISO 8601 form, safe in a file name.
export function fileTimestamp(now: Date): string {
  return now.toISOString().replace(/[:.]/g, "-");
}

// The table name of an ARN: after the last "/", else before it, else the
// whole ARN.
export function tableNameForFile(tableArn: string | undefined): string {
  if (!tableArn) return "table";
  let decoded = tableArn;
  try {
    decoded = decodeURIComponent(tableArn);
  } catch {
    // Not encoded: used as it stands.
  }
  const slash = decoded.lastIndexOf("/");
  const tail = slash >= 0 ? decoded.slice(slash + 1) : "";
  const head = slash >= 0 ? decoded.slice(0, slash) : "";
  return safeNamePart(tail || head || decoded);
}

export function downloadFileName(tableArn: string | undefined, format: "json" | "csv", now: Date): string {
  return `${tableNameForFile(tableArn)}_${fileTimestamp(now)}.${format}`;
}

const ROW_ID_ATTRIBUTES = ["id", "ID", "uuid", "pk"];

// One row saved from the row menu: named by its first string id attribute.
export function rowDownloadFileName(row: Record<string, unknown>, now: Date): string {
  const idName = ROW_ID_ATTRIBUTES.find((name) => typeof row[name] === "string");
  const time = fileTimestamp(now);
  return idName === undefined ? `data_${time}.json` : `data_${safeNamePart(row[idName] as string)}_${time}.json`;
}

// The chosen visible attributes, else the loaded columns, else the first
// row's keys.
export function downloadColumns(visible: readonly string[], loaded: readonly string[], rows: readonly Record<string, unknown>[]): string[] {
  if (visible.length > 0) return [...visible];
  if (loaded.length > 0) return [...loaded];
  return rows.length > 0 ? Object.keys(rows[0] as Record<string, unknown>) : [];
}

// Each row reduced to the chosen attributes it has (all when none chosen).
export function downloadRows(rows: readonly Record<string, unknown>[], visible: readonly string[]): Record<string, unknown>[] {
  if (visible.length === 0) return [...rows];
  return rows.map((row) => {
    const reduced: Record<string, unknown> = {};
    for (const name of visible) if (Object.hasOwn(row, name)) reduced[name] = row[name];
    return reduced;
  });
}

// The payload text: numbers with their exact digits, pretty for JSON and
// compact for CSV (the CSV writer reads it as an array of objects).
export function downloadPayload(rows: readonly Record<string, unknown>[], format: "json" | "csv"): string {
  if (format === "csv") return stringifyJson(rows);
  return stringify(rows, undefined, 2) ?? "null";
}
