// Local storage of the web view: JSON values, read and written with a
// warning instead of a failure, since a broken value must never keep the
// application from starting. Numbers are written and read losslessly (a tab
// keeps item values with every digit DynamoDB gave them), in the same form
// as the IPC replies they came from.

import { isNumber, isSafeNumber } from "lossless-json";

import { parseJson, stringifyJson } from "../ipc/json";

export const TABS_KEY = "corvabel:tabs";
export const ACTIVE_TAB_KEY = "corvabel:activeTab";
export const VERSIONS_KEY = "versions";
// 5: numbers kept exactly; below it, a number a double cannot hold was
// written as the map {"isLosslessNumber":true,"value":"…"}.
export const TABS_LAYOUT_VERSION = 5;

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function readJson<T>(store: KeyValueStore, key: string, fallback: T): T {
  try {
    const text = store.getItem(key);
    return text === null ? fallback : (parseJson(text) as T);
  } catch (error) {
    console.warn(`Error reading localStorage key "${key}":`, error);
    return fallback;
  }
}

export function writeJson(store: KeyValueStore, key: string, value: unknown): void {
  try {
    store.setItem(key, stringifyJson(value));
  } catch (error) {
    console.warn(`Error setting localStorage key "${key}":`, error);
  }
}

// Below layout 5 an exact number was stored as the map of its fields, and so
// read back as that map. Such a map is taken for the number it was only when
// it cannot be anything else the application kept: exactly the two members,
// `isLosslessNumber` the boolean true, and `value` the text of a JSON number
// a double cannot hold (an exact number is only ever kept for such a text;
// any other is read as a plain number). Everything else stays as stored.
function legacyNumberText(value: unknown): string | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record);
  if (keys.length !== 2 || record.isLosslessNumber !== true || typeof record.value !== "string") return undefined;
  const text = record.value;
  return isNumber(text) && !isSafeNumber(text) ? text : undefined;
}

// `value` with every map written for an exact number below layout 5 turned
// back into that number; the same object when there is none.
export function reviveLegacyNumbers(value: unknown): unknown {
  const text = legacyNumberText(value);
  if (text !== undefined) return parseJson(text);
  if (Array.isArray(value)) {
    const items = value.map(reviveLegacyNumbers);
    return items.some((item, index) => item !== value[index]) ? items : value;
  }
  if (typeof value !== "object" || value === null) return value;
  const entries = Object.entries(value);
  const revived = entries.map(([key, member]) => [key, reviveLegacyNumbers(member)] as const);
  // fromEntries defines own members, so an attribute named "__proto__" stays one.
  return revived.some(([, member], index) => member !== entries[index]![1]) ? Object.fromEntries(revived) : value;
}
