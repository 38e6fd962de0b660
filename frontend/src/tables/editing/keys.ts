import type { KeyKind, TableKeySchema, TableSchema } from "../types";
import { isPlainObject, itemValuesEqual, numberTextOf } from "./equality";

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

const INTEGER = /^[+-]?\d+$/;
const INT64_MIN = "9223372036854775808";
const INT64_MAX = "9223372036854775807";
const TYPE_TAGS = new Set(["S", "N", "B", "BOOL", "NULL", "M", "L", "SS", "NS", "BS"]);

// An integer text outside the signed 64-bit range: the form in which the
// page reads hand over such numbers.
function isWideIntegerText(text: string): boolean {
  if (!INTEGER.test(text)) return false;
  const negative = text.startsWith("-");
  const digits = text.replace(/^[+-]/, "").replace(/^0+(?=\d)/, "");
  const limit = negative ? INT64_MIN : INT64_MAX;
  return digits.length > limit.length || (digits.length === limit.length && digits > limit);
}

function isLossy(value: unknown): boolean {
  if (Array.isArray(value)) return true;
  const number = numberTextOf(value);
  if (number !== undefined) return !INTEGER.test(number);
  if (typeof value === "string") return isWideIntegerText(value);
  if (isPlainObject(value)) {
    const keys = Object.keys(value);
    // A one-member map named like a type would be read back as that type.
    if (keys.length === 1 && TYPE_TAGS.has(keys[0] as string)) return true;
    return keys.some((key) => isLossy(value[key]));
  }
  return false;
}

// The first non-key attribute of `item` that a whole-item Put could not
// write back as it is stored: lists, sets and binary values arrive as
// arrays, decimals as the nearest double and integers beyond 64 bits as
// strings. Undefined when every attribute is safe to write.
export function firstLossyAttribute(item: Record<string, unknown>, schema: Pick<TableSchema, "pk" | "sk">): string | undefined {
  const keyNames = new Set([schema.pk.name, ...(schema.sk ? [schema.sk.name] : [])]);
  return Object.keys(item).find((name) => !keyNames.has(name) && isLossy(item[name]));
}
