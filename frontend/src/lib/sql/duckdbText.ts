import { DataType, type Table } from "apache-arrow";

import type { FormattedCell } from "./ResultGrid";
import { cellText } from "./results";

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

// The cell texts of a DuckDB result read from Arrow: its floats as DuckDB
// writes them, every other value as every result shows it.
export function duckdbCellFormat(table: Table): (value: unknown, column: number) => FormattedCell {
  const floats = table.schema.fields.map((field) => DataType.isFloat(field.type));
  return (value, column) => ({ text: floats[column] && typeof value === "number" ? duckdbFloatText(value) : cellText(value) });
}
