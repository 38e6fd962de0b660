import { isNumberText } from "../../lib/grid/numberText";
import { isPlainObject, numberTextOf } from "./equality";

// What plain JSON cannot tell apart, as the page reads mark it: "SS", "NS"
// and "BS" for sets (shown as arrays), "B" for binary (an array of byte
// values), "N" for a number carried as a string. A map's or list's mark is an
// object of the marks of its members (by name) or elements (by index).
export type TypeMark = "SS" | "NS" | "BS" | "B" | "N" | { [child: string]: TypeMark };
export type ItemTypes = Record<string, TypeMark>;

const NO_TYPES: ItemTypes = Object.freeze({}) as ItemTypes;
const itemTypes = new WeakMap<object, ItemTypes>();

function isTypeMark(value: unknown): value is TypeMark {
  if (typeof value === "string") return value === "SS" || value === "NS" || value === "BS" || value === "B" || value === "N";
  return isPlainObject(value) && Object.values(value).every(isTypeMark);
}

// Remembers the marks a page gave its items, beside the items themselves.
export function rememberPageTypes(items: readonly unknown[], marks: unknown): void {
  if (!Array.isArray(marks)) return;
  items.forEach((item, index) => {
    const mark = marks[index] as unknown;
    if (typeof item === "object" && item !== null && isPlainObject(mark) && isTypeMark(mark)) itemTypes.set(item, mark as ItemTypes);
  });
}

// The marks of a loaded item (none for an item no page marked).
export function itemTypesOf(item: object | undefined): ItemTypes {
  return (item && itemTypes.get(item)) ?? NO_TYPES;
}

export function childMark(mark: TypeMark | undefined, child: string | number): TypeMark | undefined {
  return mark !== undefined && typeof mark === "object" ? mark[String(child)] : undefined;
}

// A mark that makes a value a whole (a set or binary), compared and written
// as one value, never element by element.
export function isWholeMark(mark: TypeMark | undefined): boolean {
  return mark === "SS" || mark === "NS" || mark === "BS" || mark === "B";
}

// A write refused because the value could not keep its DynamoDB type.
export class TypeKeepError extends Error {}

const TYPE_TAGS = new Set(["S", "N", "B", "BOOL", "NULL", "M", "L", "SS", "NS", "BS"]);

function bytesToBase64(bytes: readonly unknown[]): string | undefined {
  let binary = "";
  for (const byte of bytes) {
    if (typeof byte !== "number" || !Number.isInteger(byte) || byte < 0 || byte > 255) return undefined;
    binary += String.fromCharCode(byte);
  }
  return btoa(binary);
}

// `path` names the attribute in messages ("tags", "address.photo", "vals[1]").
function setElements(value: unknown[], mark: "SS" | "NS" | "BS", path: string): unknown {
  if (value.length === 0) throw new TypeKeepError(`Attribute '${path}' is a set and cannot be empty; remove the attribute instead`);
  if (mark === "SS") {
    if (!value.every((element) => typeof element === "string")) throw new TypeKeepError(`Attribute '${path}' is a string set: every element must be a string`);
    return { SS: value };
  }
  if (mark === "NS") {
    const texts = value.map((element) => (typeof element === "string" ? (isNumberText(element) ? element : undefined) : numberTextOf(element)));
    if (texts.some((text) => text === undefined)) throw new TypeKeepError(`Attribute '${path}' is a number set: every element must be a number`);
    return { NS: texts };
  }
  const encoded = value.map((element) => (Array.isArray(element) ? bytesToBase64(element) : undefined));
  if (encoded.some((text) => text === undefined)) {
    throw new TypeKeepError(`Attribute '${path}' is a binary set: every element must be an array of byte values (0 to 255)`);
  }
  return { BS: encoded };
}

// A value as the table commands write it, keeping the DynamoDB type it was
// loaded with: sets and binary values go as typed values, a number carried as
// a string as a number, numbers with their exact digits, and a map whose one
// member is named like a type ({"S": "x"}) as a map. A value that was a set
// or binary and is still an array but no longer fits that type is refused
// (TypeKeepError naming the attribute) instead of being written as a list;
// a value of another kind altogether is the user's new value, written as it
// is.
export function toWireValue(value: unknown, mark: TypeMark | undefined, path: string): unknown {
  if (mark === "N" && typeof value === "string") return { N: value };
  if (Array.isArray(value)) {
    if (mark === "SS" || mark === "NS" || mark === "BS") return setElements(value, mark, path);
    if (mark === "B") {
      const text = bytesToBase64(value);
      if (text === undefined) throw new TypeKeepError(`Attribute '${path}' is binary: it must stay an array of byte values (0 to 255)`);
      return { B: text };
    }
    return value.map((element, index) => toWireValue(element, childMark(mark, index), `${path}[${index}]`));
  }
  if (isPlainObject(value)) {
    const out: Record<string, unknown> = {};
    for (const [name, member] of Object.entries(value)) out[name] = toWireValue(member, childMark(mark, name), `${path}.${name}`);
    const names = Object.keys(out);
    return names.length === 1 && TYPE_TAGS.has(names[0] as string) ? { M: out } : out;
  }
  return value;
}
