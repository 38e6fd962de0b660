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

// The DynamoDB types a loaded value has that plain JSON does not show: binary
// (an array of byte values) and the three sets (arrays).
export type ValueMark = "B" | "SS" | "NS" | "BS";

// The marks the pages give their items ("itemTypes": per item, an object of
// the marks of its attributes), as one list parallel to the loaded rows.
export function pageValueMarks(pages: readonly { items: readonly unknown[]; itemTypes?: unknown }[]): (Record<string, unknown> | undefined)[] {
  const marks: (Record<string, unknown> | undefined)[] = [];
  for (const page of pages) {
    const types = Array.isArray(page.itemTypes) ? (page.itemTypes as unknown[]) : [];
    page.items.forEach((_item, index) => {
      const mark = types[index];
      marks.push(isPlainObject(mark) ? mark : undefined);
    });
  }
  return marks;
}

// The binary or set mark of one attribute of a row's marks.
export function valueMarkOf(marks: Record<string, unknown> | undefined, name: string): ValueMark | undefined {
  const mark = marks?.[name];
  return mark === "B" || mark === "SS" || mark === "NS" || mark === "BS" ? mark : undefined;
}

// Byte values as base64, as the AWS console shows binary; undefined when the
// value is not an array of bytes.
export function bytesToBase64(value: unknown): string | undefined {
  if (!Array.isArray(value)) return undefined;
  let binary = "";
  for (const byte of value) {
    if (typeof byte !== "number" || !Number.isInteger(byte) || byte < 0 || byte > 255) return undefined;
    binary += String.fromCharCode(byte);
  }
  return btoa(binary);
}

// A set's elements as JSON, binary ones in base64; undefined when the value
// does not fit the mark.
function setText(value: unknown, mark: "SS" | "NS" | "BS"): string | undefined {
  if (!Array.isArray(value)) return undefined;
  if (mark !== "BS") return compact(value);
  const elements = value.map(bytesToBase64);
  return elements.every((element) => element !== undefined) ? compact(elements) : undefined;
}

// The text of a binary or set value, or undefined for any other value.
function markedText(value: unknown, mark: ValueMark | undefined): string | undefined {
  if (mark === "B") return bytesToBase64(value);
  if (mark === "SS" || mark === "NS" || mark === "BS") {
    const elements = setText(value, mark);
    return elements === undefined ? undefined : `${mark} ${elements}`;
  }
  return undefined;
}

// The drawn text: "null" for null, empty for a missing value, "" (two quote
// marks) for an empty string, base64 for binary, a set as its type (SS, NS,
// BS) and its elements, compact JSON cut to 50 characters for maps and lists,
// else the value's text.
export function cellDisplayText(value: unknown, mark?: ValueMark): string {
  if (value === undefined) return "";
  if (value === null) return "null";
  const marked = markedText(value, mark);
  if (marked !== undefined) return cut(marked);
  if (isJsonCellValue(value)) return cut(compact(value));
  if (typeof value === "string") return value === "" ? '""' : value;
  return compact(value);
}

// The copied text: compact JSON for objects and null, base64 for binary, the
// text of anything else, empty for a missing value.
export function cellCopyText(value: unknown, mark?: ValueMark): string {
  if (value === undefined) return "";
  if (mark === "B") {
    const text = bytesToBase64(value);
    if (text !== undefined) return text;
  }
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
