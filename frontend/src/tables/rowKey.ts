import { LosslessNumber } from "../lib/ipc/json";
import type { TableSchema } from "../lib/ipc/types/tables";

// One key value as text: numbers by their exact digits, byte arrays and
// other values by their JSON text.
function keyText(value: unknown): unknown {
  if (value === undefined) return null;
  if (typeof value === "string" || typeof value === "boolean" || value === null) return value;
  if (typeof value === "number") return { n: String(value) };
  if (value instanceof LosslessNumber) return { n: value.value };
  if (typeof value === "bigint") return { n: value.toString() };
  return { j: JSON.stringify(value, (_key, entry: unknown) => (entry instanceof LosslessNumber ? entry.value : entry)) };
}

// The row key of an item: the JSON text of its key values, so a separator
// inside a value can never make two different keys meet.
export function rowKeyOf(item: Record<string, unknown>, schema: Pick<TableSchema, "pk" | "sk">): string {
  const parts = [keyText(item[schema.pk.name])];
  if (schema.sk) parts.push(keyText(item[schema.sk.name]));
  return JSON.stringify(parts);
}
