// The Athena tab's filter and SQL modes, as pure steps over its record.
import { buildAthenaSql, normalizeFilter, parseAthenaSql, type FilterParams } from "../lib/sqlfilter";
import type { AthenaTableColumn } from "../lib/ipc/types/athena";

export const CONVERSION_MESSAGE = "This SQL is too complex to convert to Filter mode. It remains unchanged in SQL mode.";

export interface AthenaTabState {
  inputMode: "filter" | "sql";
  filterParams: FilterParams;
  queryText: string;
  lastGeneratedSql: string;
  workgroup: string | null;
  outputLocation: string | null;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");
const textOrNull = (value: unknown) => (typeof value === "string" && value.trim() !== "" ? value : null);

export function readAthenaTabState(tab: Record<string, unknown>): AthenaTabState {
  return {
    inputMode: tab.inputMode === "sql" ? "sql" : "filter",
    filterParams: normalizeFilter(tab.filterParams),
    queryText: text(tab.queryText),
    lastGeneratedSql: text(tab.lastGeneratedSql),
    workgroup: textOrNull(tab.workgroup),
    outputLocation: textOrNull(tab.outputLocation),
  };
}

export function generateSql(filter: FilterParams, tableName: string) {
  return buildAthenaSql(filter, tableName);
}

// A new filter: stored with the SQL it generates.
export function filterChange(filter: FilterParams, tableName: string): Partial<AthenaTabState> {
  const sql = generateSql(filter, tableName).sql;
  return { filterParams: filter, queryText: sql, lastGeneratedSql: sql };
}

// To SQL with the filter's SQL; a filter that cannot be written (an invalid
// value) keeps the tab in Filter mode with the refusal a run would give, as
// SQL without that condition would read every row.
export function switchToSql(state: AthenaTabState, tableName: string): { patch: Partial<AthenaTabState> } | { message: string } {
  const generated = generateSql(state.filterParams, tableName);
  if (generated.errors.length > 0) return { message: generated.errors.join("\n") };
  return { patch: { inputMode: "sql", queryText: generated.sql, lastGeneratedSql: generated.sql } };
}

// Back to the filter: without parsing when the SQL is still the generated
// one; else the SQL is converted, or the tab stays in SQL mode with the message.
export function switchToFilter(
  state: AthenaTabState,
  tableName: string,
  columns: AthenaTableColumn[],
): { patch: Partial<AthenaTabState> } | { message: string } {
  if (state.queryText === state.lastGeneratedSql) {
    const sql = generateSql(state.filterParams, tableName).sql;
    return { patch: { inputMode: "filter", queryText: sql, lastGeneratedSql: sql } };
  }
  const parsed = parseAthenaSql(state.queryText, { tableName, columns });
  if (!parsed.ok) return { message: CONVERSION_MESSAGE };
  const sql = generateSql(parsed.filter, tableName).sql;
  return { patch: { inputMode: "filter", filterParams: parsed.filter, queryText: sql, lastGeneratedSql: sql } };
}
