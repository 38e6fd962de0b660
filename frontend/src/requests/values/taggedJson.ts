import { LosslessNumber } from "lossless-json";

import { fromOrderedEntries, orderedEntries, orderedKeys, parseOrderedJson, stringifyOrderedJson, withKeyOrder } from "../../lib/ipc/orderedJson";
import { DECIMAL_PATTERN, INTEGER_PATTERN, isInt64Text } from "./numbers";
import type { ValueMap, WexlValue } from "./types";

// The one codec between tagged values and their JSON: what the user types as
// JSON, what the back end sends and what is sent back. Numbers are read with
// their exact text (lossless-json), so an integer or decimal payload never
// passes through a double.

export const MAX_VALUE_DEPTH = 100;

export class TaggedValueError extends Error {}

const fail = (path: string, message: string): never => {
  throw new TaggedValueError(`${path}: ${message}`);
};

// A JSON object as parsed: not null, an array or an exact number.
export const isPlainObject = (json: unknown): json is Record<string, unknown> =>
  typeof json === "object" && json !== null && !Array.isArray(json) && !(json instanceof LosslessNumber);

const isNumberLike = (json: unknown): json is number | LosslessNumber =>
  typeof json === "number" || json instanceof LosslessNumber;

const numberText = (json: number | LosslessNumber): string => (typeof json === "number" ? String(json) : json.value);

function readBytes(json: unknown, path: string): number[] {
  if (!Array.isArray(json)) return fail(path, "Use an array of bytes from 0 to 255.");
  return json.map((byte) => {
    const text = isNumberLike(byte) ? numberText(byte) : "";
    if (!/^\d{1,3}$/.test(text) || Number(text) > 255) return fail(path, "Use an array of bytes from 0 to 255.");
    return Number(text);
  });
}

function readTexts(json: unknown, path: string, numbers: boolean): string[] {
  if (!Array.isArray(json)) return fail(path, "Use an array of valid string payloads.");
  return json.map((member) => {
    if (typeof member !== "string" || (numbers && !DECIMAL_PATTERN.test(member))) {
      return fail(path, "Use an array of valid string payloads.");
    }
    return member;
  });
}

function readMap(json: unknown, path: string, depth: number): ValueMap {
  if (!isPlainObject(json)) return fail(path, "Use a valid tagged WEXL value.");
  const entries: ValueMap = {};
  const keys = orderedKeys(json);
  for (const key of keys) entries[key] = readTagged(json[key], `${path}.${key}`, depth + 1);
  return withKeyOrder(entries, keys);
}

// Reads one tagged value of parsed JSON; a failure names its path.
export function readTagged(json: unknown, path: string, depth = 1): WexlValue {
  if (depth > MAX_VALUE_DEPTH) fail(path, "Values may be nested at most 100 levels.");
  if (!isPlainObject(json) || typeof json.type !== "string") return fail(path, "Use a valid tagged WEXL value.");
  const keys = Object.keys(json);
  const type = json.type;
  const shapeOk = type === "null" ? keys.length === 1 : keys.length === 2 && "value" in json;
  if (!shapeOk && isKnownType(type)) fail(path, "Use a valid tagged WEXL value.");
  const payload = json.value;
  switch (type) {
    case "string":
    case "decimal":
    case "integer": {
      if (typeof payload !== "string") return fail(path, "This value requires a string payload.");
      if (type === "decimal" && !DECIMAL_PATTERN.test(payload)) fail(path, "Enter an exact decimal number.");
      if (type === "integer") {
        if (!INTEGER_PATTERN.test(payload)) fail(path, "Enter a whole number as text.");
        if (!isInt64Text(payload)) fail(path, "Use a signed 64-bit integer.");
      }
      return { type, value: payload };
    }
    case "float": {
      const value = isNumberLike(payload) ? Number(numberText(payload)) : Number.NaN;
      if (!Number.isFinite(value)) fail(path, "Use a finite number.");
      return { type, value };
    }
    case "bool":
      if (typeof payload !== "boolean") fail(path, "Use a valid tagged WEXL value.");
      return { type, value: payload as boolean };
    case "null":
      return { type };
    case "binary":
      return { type, value: readBytes(payload, path) };
    case "stringSet":
    case "numberSet":
      return { type, value: readTexts(payload, path, type === "numberSet") };
    case "binarySet":
      if (!Array.isArray(payload)) return fail(path, "Use an array of bytes from 0 to 255.");
      return { type, value: payload.map((member) => readBytes(member, path)) };
    case "list":
      if (!Array.isArray(payload)) return fail(path, "Use a valid tagged WEXL value.");
      return { type, value: payload.map((element, index) => readTagged(element, `${path}[${index}]`, depth + 1)) };
    case "map":
    case "nativeMap":
      return { type, value: readMap(payload, path, depth) };
    default:
      return fail(path, `Unknown WEXL type: ${type}.`);
  }
}

const KNOWN = new Set([
  "string", "integer", "float", "decimal", "bool", "null", "binary",
  "list", "map", "nativeMap", "stringSet", "numberSet", "binarySet",
]);
const isKnownType = (type: string) => KNOWN.has(type);

// Parses JSON text keeping every number's digits.
export const parseLosslessJson = (text: string): unknown => parseOrderedJson(text);

// The JSON form of a value, ready for the IPC client's writer (which keeps
// LosslessNumber digits) or for display.
export function taggedJson(value: WexlValue): unknown {
  switch (value.type) {
    case "null":
      return { type: "null" };
    case "list":
      return { type: value.type, value: value.value.map(taggedJson) };
    case "map":
    case "nativeMap":
      return { type: value.type, value: fromOrderedEntries(orderedEntries(value.value).map(([k, v]) => [k, taggedJson(v)] as const)) };
    default:
      return { type: value.type, value: value.value };
  }
}

export const taggedJsonText = (value: WexlValue, indent?: number): string =>
  indent === undefined ? stringifyOrderedJson(taggedJson(value)) : JSON.stringify(taggedJson(value), null, indent);

// Exact equality of two values: numbers compare by their texts, maps by their
// entries in order.
export function sameValue(a: WexlValue | undefined, b: WexlValue | undefined): boolean {
  if (a === b) return true;
  if (a === undefined || b === undefined) return false;
  return stringifyOrderedJson(taggedJson(a)) === stringifyOrderedJson(taggedJson(b));
}
