import type { DsqlResultColumn } from "../../lib/ipc/types/dsql";

export type CellClass = "number" | "json" | "boolean" | "bytes" | "text";

const BY_ANNOTATION: Record<string, CellClass> = {
  numeric: "number",
  number: "number",
  int: "number",
  float: "number",
  json: "json",
  jsonb: "json",
  bool: "boolean",
  boolean: "boolean",
  bytea: "bytes",
};

const BY_TYPE: Record<string, CellClass> = {
  int2: "number",
  int4: "number",
  int8: "number",
  smallint: "number",
  integer: "number",
  bigint: "number",
  float4: "number",
  float8: "number",
  real: "number",
  doubleprecision: "number",
  numeric: "number",
  decimal: "number",
  oid: "number",
  json: "json",
  jsonb: "json",
  bool: "boolean",
  boolean: "boolean",
  bytea: "bytes",
};

// A column's class, from the back end's annotation, else from its type name
// ("numeric(10,2)" and "double precision" read as their base types).
export function columnClass(column: DsqlResultColumn): CellClass {
  const annotated = BY_ANNOTATION[(column.annotation ?? "").toLowerCase()];
  if (annotated) return annotated;
  const type = column.typeName.toLowerCase().replace(/\([^)]*\)\s*$/, "").replace(/\s+/g, "");
  return BY_TYPE[type] ?? "text";
}

// What a cell shows: values arrive as text exactly as PostgreSQL wrote them.
export function cellText(value: string | null, cellClass: CellClass): string {
  if (value === null) return "NULL";
  if (cellClass === "boolean" && (value === "t" || value === "f")) return value === "t" ? "true" : "false";
  if (cellClass === "json") return value.replace(/\s*\r?\n\s*/g, " ");
  return value;
}

// One row for the row inspector: json parsed where it parses, booleans as booleans.
// Callers reading many rows pass the columns' classes, worked out once.
export function inspectorRecord(
  columns: readonly DsqlResultColumn[],
  row: ReadonlyArray<string | null>,
  classes: readonly CellClass[] = columns.map(columnClass),
): Record<string, unknown> {
  const record: Record<string, unknown> = {};
  columns.forEach((column, index) => {
    const value = row[index] ?? null;
    const cellClass = classes[index] ?? "text";
    if (value !== null && cellClass === "json") {
      try {
        record[column.name] = JSON.parse(value);
      } catch {
        record[column.name] = value;
      }
    } else if (cellClass === "boolean" && (value === "t" || value === "f")) {
      record[column.name] = value === "t";
    } else {
      record[column.name] = value;
    }
  });
  return record;
}
