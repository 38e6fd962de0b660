// The tagged values of request documents, as the back end reads and writes
// them in JSON: integers and decimals keep their text, binary travels as byte
// arrays, null has no payload.

export type ValueType =
  | "string"
  | "integer"
  | "float"
  | "decimal"
  | "bool"
  | "null"
  | "binary"
  | "list"
  | "map"
  | "nativeMap"
  | "stringSet"
  | "numberSet"
  | "binarySet";

export type ValueMap = Record<string, WexlValue>;

export type WexlValue =
  | { type: "string"; value: string }
  | { type: "integer"; value: string }
  | { type: "float"; value: number }
  | { type: "decimal"; value: string }
  | { type: "bool"; value: boolean }
  | { type: "null" }
  | { type: "binary"; value: number[] }
  | { type: "list"; value: WexlValue[] }
  | { type: "map"; value: ValueMap }
  | { type: "nativeMap"; value: ValueMap }
  | { type: "stringSet"; value: string[] }
  | { type: "numberSet"; value: string[] }
  | { type: "binarySet"; value: number[][] };

export type MapValue = Extract<WexlValue, { type: "map" | "nativeMap" }>;
export type SetValue = Extract<WexlValue, { type: "stringSet" | "numberSet" | "binarySet" }>;

// The type selector's order and labels.
export const VALUE_TYPES: readonly { type: ValueType; label: string }[] = [
  { type: "string", label: "Text" },
  { type: "integer", label: "Integer" },
  { type: "float", label: "Number" },
  { type: "decimal", label: "Exact DynamoDB number" },
  { type: "bool", label: "Boolean" },
  { type: "null", label: "Null" },
  { type: "binary", label: "Binary (base64)" },
  { type: "list", label: "List" },
  { type: "map", label: "Map" },
  { type: "nativeMap", label: "Native map" },
  { type: "stringSet", label: "String set" },
  { type: "numberSet", label: "Number set" },
  { type: "binarySet", label: "Binary set" },
];

export const VALUE_TYPE_NAMES: ReadonlySet<string> = new Set(VALUE_TYPES.map((entry) => entry.type));

// The empty values handed out by emptyValue, by identity: a number field
// showing one shows it as a placeholder over an empty input, so the first
// digit typed is the first digit stored (a "0" in the input would put the
// caret after it and turn 7 into "07").
const untouchedDefaults = new WeakSet<WexlValue>();

export const isUntouchedDefault = (value: WexlValue | undefined): boolean => value !== undefined && untouchedDefaults.has(value);

export function emptyValue(type: ValueType): WexlValue {
  return untouched(emptyValueOf(type));
}

// Marks a value made up as a field's default (not entered by the user).
export function untouched<T extends WexlValue>(value: T): T {
  untouchedDefaults.add(value);
  return value;
}

function emptyValueOf(type: ValueType): WexlValue {
  switch (type) {
    case "integer":
      return { type, value: "0" };
    case "float":
      return { type, value: 0 };
    case "decimal":
      return { type, value: "0" };
    case "bool":
      return { type, value: false };
    case "null":
      return { type };
    case "binary":
    case "stringSet":
    case "numberSet":
    case "binarySet":
    case "list":
      return { type, value: [] } as WexlValue;
    case "map":
    case "nativeMap":
      return { type, value: {} };
    case "string":
      return { type, value: "" };
  }
}

export const isMapValue = (value: WexlValue | undefined): value is MapValue =>
  value !== undefined && (value.type === "map" || value.type === "nativeMap");

export const isSetValue = (value: WexlValue | undefined): value is SetValue =>
  value !== undefined && (value.type === "stringSet" || value.type === "numberSet" || value.type === "binarySet");

export const str = (value: string): WexlValue => ({ type: "string", value });
export const int = (value: string): WexlValue => ({ type: "integer", value });
export const bool = (value: boolean): WexlValue => ({ type: "bool", value });
export const map = (value: ValueMap): WexlValue => ({ type: "map", value });
export const list = (value: WexlValue[]): WexlValue => ({ type: "list", value });

// The keys of DynamoDB's typed notation: a map holding exactly one of them
// reads as a typed attribute value in DynamoDB fields.
export const DYNAMO_TYPE_KEYS: ReadonlySet<string> = new Set(["S", "N", "B", "BOOL", "NULL", "L", "M", "SS", "NS", "BS"]);

export function singleDynamoTypeKey(value: WexlValue): string | undefined {
  if (!isMapValue(value)) return undefined;
  // Stops at the second key: maps may be large.
  let only: string | undefined;
  for (const key in value.value) {
    if (!Object.hasOwn(value.value, key)) continue;
    if (only !== undefined) return undefined;
    only = key;
  }
  return only !== undefined && DYNAMO_TYPE_KEYS.has(only) ? only : undefined;
}
