import { parseJson, stringifyJson } from "../../lib/ipc/json";
import { isPlainObject } from "../editing/equality";

// What an item cell draws and copies. Numbers keep their exact digits:
// objects are written by the lossless writer, never through a double.

const CUT = 50;

export function isJsonCellValue(value: unknown): boolean {
  return Array.isArray(value) || isPlainObject(value);
}

// Loaded and staged items are never changed in place, so the text of an
// object is written once, not at every frame that draws its cell.
const compactTexts = new WeakMap<object, string>();

function compact(value: unknown): string {
  const cacheable = typeof value === "object" && value !== null;
  if (cacheable) {
    const known = compactTexts.get(value);
    if (known !== undefined) return known;
  }
  let text: string;
  try {
    text = stringifyJson(value);
  } catch {
    text = "Invalid JSON";
  }
  if (cacheable) compactTexts.set(value, text);
  return text;
}

function cut(text: string): string {
  return text.length > CUT ? `${text.slice(0, CUT)}...` : text;
}

// The drawn text: "null" for null, empty for a missing value, compact JSON
// cut to 50 characters for objects and arrays, else the value's text.
export function cellDisplayText(value: unknown): string {
  if (value === undefined) return "";
  if (value === null) return "null";
  if (isJsonCellValue(value)) return cut(compact(value));
  if (typeof value === "string") return value;
  return compact(value);
}

// The copied text: compact JSON for objects and null, the text of anything
// else, empty for a missing value.
export function cellCopyText(value: unknown): string {
  if (value === undefined) return "";
  if (value === null || isJsonCellValue(value)) return compact(value);
  if (typeof value === "string") return value;
  return compact(value);
}

// The whole text an editor opens with (never cut): strings as they are,
// everything else as compact JSON with exact digits.
export function cellEditText(value: unknown): string {
  if (value === undefined) return "";
  if (typeof value === "string") return value;
  return compact(value);
}

// The value an edited text stands for, or undefined when the edit is not
// taken. A JSON cell takes only JSON; any other cell takes JSON when the text
// parses (numbers losslessly) and the text itself otherwise.
export function parseCellEdit(text: string, jsonCell: boolean): { value: unknown } | undefined {
  try {
    if (text.trim() !== "undefined") return { value: parseJson(text) };
  } catch {
    // Not JSON: a string, unless the cell holds JSON.
  }
  return jsonCell ? undefined : { value: text };
}
