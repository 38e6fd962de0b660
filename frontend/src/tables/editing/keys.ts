import type { KeyKind, TableKeySchema, TableSchema } from "../../lib/ipc/types/tables";
import { itemValuesEqual, numberTextOf } from "./equality";

// A key value as the table commands take it, typed by the schema, so the
// write reaches the loaded item also for binary keys and numbers beyond 64
// bits (which arrive as byte arrays and as strings).
export type TypedKeyValue = { S: string } | { N: string } | { B: string };

export class KeyValueError extends Error {}

function bytesToBase64(bytes: readonly unknown[]): string | undefined {
  let binary = "";
  for (const byte of bytes) {
    if (typeof byte !== "number" || !Number.isInteger(byte) || byte < 0 || byte > 255) return undefined;
    binary += String.fromCharCode(byte);
  }
  return btoa(binary);
}

function typedValue(value: unknown, kind: KeyKind): TypedKeyValue | undefined {
  switch (kind) {
    case "S":
      return typeof value === "string" ? { S: value } : undefined;
    case "N": {
      const text = typeof value === "string" ? value : numberTextOf(value);
      return text === undefined ? undefined : { N: text };
    }
    case "B": {
      if (typeof value === "string") return { B: value };
      if (Array.isArray(value)) {
        const text = bytesToBase64(value);
        return text === undefined ? undefined : { B: text };
      }
      return undefined;
    }
  }
}

function typedKeyAttribute(item: Record<string, unknown>, key: TableKeySchema, role: "Primary" | "Sort"): TypedKeyValue {
  if (!Object.hasOwn(item, key.name) || item[key.name] === undefined || item[key.name] === null) {
    throw new KeyValueError(`${role} key '${key.name}' not found in item`);
  }
  const typed = typedValue(item[key.name], key.kind);
  if (!typed) throw new KeyValueError(`${role} key '${key.name}' does not hold a value of type ${key.kind}`);
  return typed;
}

// Exactly the partition key and, when the table has one, the sort key of
// `item`, typed. Throws KeyValueError naming a missing or mistyped key.
export function typedKeyValues(item: Record<string, unknown>, schema: Pick<TableSchema, "pk" | "sk">): Record<string, TypedKeyValue> {
  const out: Record<string, TypedKeyValue> = { [schema.pk.name]: typedKeyAttribute(item, schema.pk, "Primary") };
  if (schema.sk) out[schema.sk.name] = typedKeyAttribute(item, schema.sk, "Sort");
  return out;
}

// The top-level key attributes whose value differs between the two items.
export function changedKeyNames(
  original: Record<string, unknown>,
  updated: Record<string, unknown>,
  schema: Pick<TableSchema, "pk" | "sk">,
): string[] {
  const names = [schema.pk.name, ...(schema.sk ? [schema.sk.name] : [])];
  return names.filter((name) => !itemValuesEqual(original[name], updated[name]));
}
