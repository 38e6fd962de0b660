import { DataType, type Field, type Table } from "apache-arrow";

import type { FormattedCell } from "./ResultGrid";
import { cellText, compactJson, UnreadableValue } from "./results";

// A DOUBLE or a REAL as DuckDB writes it: the shortest digits that read back
// as the value, positional from 1e-4 up to below 1e16 with ".0" on whole
// values, else with a signed exponent of at least two digits (1e+16, 1e-05);
// the sign of zero kept (-0.0) and "nan", "inf" and "-inf" for the values
// that are no number. (A REAL comes from the reader as the double of its own
// shortest digits, so the same digits show.)
export function duckdbFloatText(value: number): string {
  if (Number.isNaN(value)) return "nan";
  if (value === Infinity) return "inf";
  if (value === -Infinity) return "-inf";
  if (value === 0) return Object.is(value, -0) ? "-0.0" : "0.0";
  const [mantissa, power] = Math.abs(value).toExponential().split("e") as [string, string];
  const digits = mantissa.replace(".", "");
  const exponent = Number(power);
  const sign = value < 0 ? "-" : "";
  if (exponent >= 16 || exponent < -4) {
    const magnitude = String(Math.abs(exponent)).padStart(2, "0");
    return `${sign}${mantissa}e${exponent < 0 ? "-" : "+"}${magnitude}`;
  }
  if (exponent < 0) return `${sign}0.${"0".repeat(-exponent - 1)}${digits}`;
  const whole = digits.slice(0, exponent + 1).padEnd(exponent + 1, "0");
  const fraction = digits.slice(exponent + 1);
  return `${sign}${whole}.${fraction === "" ? "0" : fraction}`;
}

// Whether a value of `type` holds a float anywhere (itself, or inside a
// list, a record, a map, a union or a dictionary).
function holdsFloat(type: DataType): boolean {
  if (DataType.isFloat(type)) return true;
  if (DataType.isDictionary(type)) return holdsFloat(type.dictionary);
  return (type.children ?? []).some((child: Field) => holdsFloat(child.type as DataType));
}

// Whether `value`, a number read for `type`, is a float. The reader hands
// out a union's value without its member: a number there is a float when
// no member of small integers (the others read as bigints or texts) could
// have given it, or when it is no whole number; a whole number beside such
// a member reads as an integer.
function isFloatNumber(type: DataType, value: number): boolean {
  if (DataType.isFloat(type)) return true;
  if (DataType.isDictionary(type)) return isFloatNumber(type.dictionary, value);
  if (!DataType.isUnion(type)) return false;
  const members = type.children.map((child: Field) => child.type as DataType);
  if (!members.some((member) => isFloatNumber(member, value))) return false;
  const integers = members.some((member) => DataType.isInt(member) && member.bitWidth < 64);
  return !integers || !Number.isInteger(value) || Object.is(value, -0);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) && !(value instanceof UnreadableValue);
}

// The list or record type `value` was read for: the type itself, or the
// dictionary's or the union member's of that shape.
function containerType(type: DataType, value: unknown): DataType | null {
  if (DataType.isDictionary(type)) return containerType(type.dictionary, value);
  if (DataType.isUnion(type)) {
    for (const child of type.children as Field[]) {
      const found = containerType(child.type as DataType, value);
      if (found) return found;
    }
    return null;
  }
  const list = DataType.isList(type) || DataType.isLargeList(type) || DataType.isFixedSizeList(type);
  if (Array.isArray(value)) return list ? type : null;
  return isRecord(value) && (DataType.isStruct(type) || DataType.isMap(type)) ? type : null;
}

// A value of `type` inside a list or a record, laid out as every result
// shows one (compact JSON), with its floats as DuckDB writes them wherever
// they stand: [nan,inf,-0.0], {"z":1e+16}.
function nestedText(type: DataType, value: unknown): string {
  if (value === null || value === undefined) return "null";
  if (typeof value === "number") return isFloatNumber(type, value) ? duckdbFloatText(value) : compactJson(value);
  const container = containerType(type, value);
  if (!container) return compactJson(value);
  if (Array.isArray(value)) {
    const item = container.children[0]!.type as DataType;
    return `[${value.map((v) => nestedText(item, v)).join(",")}]`;
  }
  const record = value as Record<string, unknown>;
  let memberType: (name: string) => DataType | undefined;
  if (DataType.isMap(container)) {
    const item = container.children[0]!.type.children[1]!.type as DataType;
    memberType = () => item;
  } else {
    // A name given twice holds the later member's value, as the reader has it.
    const members = new Map(container.children.map((child: Field) => [child.name, child.type as DataType]));
    memberType = (name) => members.get(name);
  }
  const parts = Object.entries(record).map(([name, v]) => {
    const member = memberType(name);
    return `${JSON.stringify(name)}:${member ? nestedText(member, v) : compactJson(v)}`;
  });
  return `{${parts.join(",")}}`;
}

// The cell text of a value of `type`, a type that holds floats, in a DuckDB
// result: its floats, at the top and inside lists, records and maps, as
// DuckDB writes them; every other value as every result shows it.
function duckdbValueText(type: DataType, value: unknown): string {
  if (typeof value === "number") return isFloatNumber(type, value) ? duckdbFloatText(value) : cellText(value);
  if (Array.isArray(value) || isRecord(value)) return nestedText(type, value);
  return cellText(value);
}

// The cell texts of a DuckDB result read from Arrow: its floats as DuckDB
// writes them, at the top of a result and inside its lists, records and
// maps; every other value as every result shows it.
export function duckdbCellFormat(table: Table): (value: unknown, column: number) => FormattedCell {
  const types = table.schema.fields.map((field) => {
    const type = field.type as DataType;
    return holdsFloat(type) ? type : null;
  });
  return (value, column) => {
    const type = types[column];
    return { text: type ? duckdbValueText(type, value) : cellText(value) };
  };
}
