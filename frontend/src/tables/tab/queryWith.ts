import { numberTextOf } from "../editing/equality";
import { BASE_TABLE, valueTypeOfKind, type AttributeValue, type QueryParams, type TableKeySchema, type TableSchema } from "../../lib/ipc/types/tables";

// The row menu's "Query with..." entries: a query for the row's own key on
// the table or on one of its indexes.

export type QueryWithTarget = { kind: "pk" } | { kind: "pk-sk" } | { kind: "index"; name: string };

export interface QueryWithEntry {
  label: string;
  target: QueryWithTarget;
}

function cutName(name: string): string {
  return name.length > 20 ? `${name.slice(0, 17)}...` : name;
}

export function queryWithEntries(schema: TableSchema): QueryWithEntry[] {
  const entries: QueryWithEntry[] = [{ label: `Query with ${schema.pk.name}`, target: { kind: "pk" } }];
  if (schema.sk) entries.push({ label: `Query with ${schema.pk.name} and ${schema.sk.name}`, target: { kind: "pk-sk" } });
  for (const index of schema.indexes ?? []) entries.push({ label: `Query ${cutName(index.name)}`, target: { kind: "index", name: index.name } });
  return entries;
}

// A key value as the text of a typed value: numbers by their exact digits,
// byte arrays as base64, empty when absent.
function keyValueText(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "string") return value;
  const number = numberTextOf(value);
  if (number !== undefined) return number;
  if (Array.isArray(value) && value.every((byte) => typeof byte === "number" && Number.isInteger(byte) && byte >= 0 && byte <= 255)) {
    return btoa(String.fromCharCode(...(value as number[])));
  }
  return typeof value === "boolean" ? String(value) : JSON.stringify(value);
}

function typedKey(row: Record<string, unknown>, key: TableKeySchema): AttributeValue {
  return { type: valueTypeOfKind(key.kind), value: keyValueText(row[key.name]) };
}

export function queryParamsFromRow(row: Record<string, unknown>, schema: TableSchema, target: QueryWithTarget): QueryParams {
  if (target.kind === "index") {
    const index = (schema.indexes ?? []).find((candidate) => candidate.name === target.name);
    if (!index) return { pk: { type: "string", value: "" }, indexName: BASE_TABLE };
    const params: QueryParams = { pk: typedKey(row, index.pk), indexName: index.name };
    if (index.sk) Object.assign(params, { sk: typedKey(row, index.sk), skOperation: "equals", scanIndexForward: true });
    return params;
  }
  const params: QueryParams = { pk: typedKey(row, schema.pk), indexName: BASE_TABLE };
  if (target.kind === "pk-sk" && schema.sk) Object.assign(params, { sk: typedKey(row, schema.sk), skOperation: "equals", scanIndexForward: true });
  return params;
}
