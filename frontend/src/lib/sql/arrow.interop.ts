// Snapshot results as the back end writes them (DuckDB's Arrow batches
// through the snapshot query writer), read the way the snapshot tab reads
// them: every value's text in the grid and in the records of a copy or a
// JSON view is DuckDB's own text of it, and so is every cell of the back
// end's CSV and JSON exports of the same file (instants, times and
// intervals in the forms each of them writes). A value inside a list, a
// record, a map, a union or an array reads as it does on its own. The files
// come from the corvabel_snapshot_arrow program (tools/test-interop.sh).
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { DataType, TimeUnit } from "apache-arrow";
import { isLosslessNumber, parse } from "lossless-json";
import { beforeAll, describe, expect, it } from "vitest";

import { arrowCellReaders, arrowColumnNames, arrowRecords, decodeArrowBytes } from "./arrow";
import { duckdbCellFormat } from "./duckdbText";

const tool = process.env.CORVABEL_SNAPSHOT_ARROW;
const root = process.env.CORVABEL_INTEROP_DIR;
if (!tool || !root) throw new Error("CORVABEL_SNAPSHOT_ARROW and CORVABEL_INTEROP_DIR must be set (tools/test-interop.sh)");
const work = join(root, "snapshot-values");

// The snapshot's rows, as its Parquet columns are typed: 38-digit whole
// numbers, 38 fractional digits, and narrower decimals, with their extremes.
const SNAPSHOT = `select * from (values
  ('a', '12345678901234567890123456789012345678'::DECIMAL(38,0), '0.12345678901234567890123456789012345678'::DECIMAL(38,38), '1.00'::DECIMAL(38,2), '12.5'::DECIMAL(4,2), '123456789012.345678'::DECIMAL(18,6)),
  ('b', '-12345678901234567890123456789012345678'::DECIMAL(38,0), '-0.00000000000000000000000000000000000001'::DECIMAL(38,38), '-0.05'::DECIMAL(38,2), '-99.99'::DECIMAL(4,2), '-999999999999.999999'::DECIMAL(18,6)),
  ('c', '99999999999999999999999999999999999999'::DECIMAL(38,0), '0.99999999999999999999999999999999999999'::DECIMAL(38,38), '0'::DECIMAL(38,2), '99.99'::DECIMAL(4,2), '999999999999.999999'::DECIMAL(18,6)),
  ('d', '-99999999999999999999999999999999999999'::DECIMAL(38,0), '-0.99999999999999999999999999999999999999'::DECIMAL(38,38), NULL, '0'::DECIMAL(4,2), '-0.000001'::DECIMAL(18,6)),
  ('e', '0'::DECIMAL(38,0), '0'::DECIMAL(38,38), '0.01'::DECIMAL(38,2), NULL, '0'::DECIMAL(18,6)),
  ('f', NULL, NULL, NULL, NULL, NULL)
) t(pk, big, frac, money, small, mid)`;

// Whole numbers DuckDB sends in other forms than 64-bit integers (UHUGEINT
// as 16 opaque bytes, HUGEINT as a 128-bit decimal) and the 64-bit extremes.
const INTEGERS = `select n, u::UHUGEINT as uhuge, h::HUGEINT as huge, ub::UBIGINT as ubig, b::BIGINT as big from (values
  (1, '340282366920938463463374607431768211455', '170141183460469231731687303715884105727', '18446744073709551615', '9223372036854775807'),
  (2, '0', '-170141183460469231731687303715884105728', '0', '-9223372036854775808'),
  (3, '18446744073709551616', '-1', '1', '-1'),
  (4, '1', NULL, NULL, NULL),
  (5, NULL, '0', '4294967296', '0')
) t(n, u, h, ub, b)`;

// Instants of every unit (before 1970, past 9999, before year 1, beyond the
// platform's own calendar, infinite), times, dates and intervals.
const TEMPORAL = `select n, ts::TIMESTAMP as ts, ns::TIMESTAMP_NS as ts_ns, ms::TIMESTAMP_MS as ts_ms, s::TIMESTAMP_S as ts_s, tz::TIMESTAMPTZ as tz, tm::TIME as tm, d::DATE as d, iv::INTERVAL as iv from (values
  (1, '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05.123456789', '2024-01-02 03:04:05.12', '2024-01-02 03:04:05', '2024-01-02 03:04:05.1+00', '03:04:05.123456', '2024-02-29', '1 year 2 months 3 days 04:05:06.789012'),
  (2, '1969-12-31 23:59:59.999999', '1969-12-31 23:59:59.999999999', '1900-01-01 00:00:00.001', '1969-12-31 23:59:59', '1969-12-31 23:59:59.999999+00', '24:00:00', '0001-01-01', '-1 year -1 month -1 day -100:00:00.000001'),
  (3, '9999-12-31 23:59:59.999999', '2200-01-01 00:00:00.123456789', '2024-01-02 03:04:05.001', '9999-12-31 23:59:59', '2024-01-02 03:04:05.000001+00', '00:00:00', '9999-12-31', '00:00:00'),
  (4, '2024-01-02 03:04:05.000001', '2024-01-02 03:04:05.000000001', NULL, NULL, NULL, '23:59:59.999999', NULL, '0.5 seconds'),
  (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (6, '0000-06-01 01:02:03.5', NULL, '290000-01-01 00:00:00', '10000-01-01 00:00:00', '0000-06-01 00:00:00+00', NULL, '0000-01-01', '2000000 hours'),
  (7, 'infinity', NULL, NULL, NULL, '-infinity', NULL, '10000-01-01', NULL),
  (8, '-infinity', NULL, NULL, NULL, NULL, NULL, '-infinity', NULL)
) t(n, ts, ns, ms, s, tz, tm, d, iv)`;

// Values only DuckDB has, or whose text is its own: floats that are no
// number, the sign of zero, REAL by its own digits, times with an offset
// and in nanoseconds, BIGNUM, BIT and intervals of more than 2^63
// nanoseconds.
const DUCKDB_OWN = `select n, f::DOUBLE as f, r::REAL as r, ttz::TIMETZ as ttz, tns::TIME_NS as tns, bn::BIGNUM as bn, bits::BIT as bits, iv::INTERVAL as iv from (values
  (1, 'nan', '0.1', '12:00:00+05:30', '12:00:00.123456789', '123456789012345678901234567890', '10101', '3000000 hours'),
  (2, 'inf', '-0.0', '00:00:00-11:00', '23:59:59.999999999', '-1', '0', '-3000000 hours 1 second'),
  (3, '-inf', '16777216', NULL, NULL, NULL, NULL, NULL),
  (4, '-0.0', '2.5', NULL, NULL, NULL, NULL, NULL),
  (5, '1', NULL, NULL, NULL, NULL, NULL, NULL)
) t(n, f, r, ttz, tns, bn, bits, iv)`;

// Floats as met in use (a division by zero, a quantile, a list of a DOUBLE
// column): DuckDB writes each the same inside a list, a record or a map as
// on its own.
const FLOATS = `select n, f::DOUBLE as f, r::REAL as r from (values
  (1, 'nan', 'nan'),
  (2, 'inf', '-inf'),
  (3, '-0.0', '-0.0'),
  (4, '1e16', '1e10'),
  (5, '1', '0.1'),
  (6, '1e-5', '16777216'),
  (7, NULL, NULL)
) t(n, f, r)`;

const SETS = { integers: INTEGERS, temporal: TEMPORAL, floats: FLOATS };
const flatQuery = (sql: string) => `select * from (${sql}) order by n`;

// What a user runs over it (the default query, sums, a filter) and values
// DuckDB's Arrow export turns into 128-bit decimals (HUGEINT, its extremes);
// then the values above.
const QUERIES = [
  "select * from snapshot order by pk",
  "select sum(big) as total, sum(money) as money from snapshot where pk in ('a', 'e')",
  "select pk, big from snapshot where big is not null order by pk",
  "select sum(range)::HUGEINT as h, 170141183460469231731687303715884105727::HUGEINT as hmax, (-170141183460469231731687303715884105727 - 1)::HUGEINT as hmin from range(3)",
  ...Object.values(SETS).map(flatQuery),
  flatQuery(DUCKDB_OWN),
];

// The same values inside a list, a record, a map, a union and a fixed-size
// array: each must read (and export) as the value itself does at the top of
// a result. (The exports write a union's value as its text.)
// In the grid a value inside shows in the layout of a list or a record
// (`shown`), from its text as an element: its text at the top of a result,
// in quotes when it is read as a text.
const asText = (v: unknown) => (v === null ? null : String(v));
const WRAPS = [
  { name: "a list", sql: "[COLUMNS(*), NULL]", wrap: (v: unknown) => [v, null], shown: (t: string) => `[${t},null]` },
  { name: "a record", sql: "{'v': COLUMNS(*)}", wrap: (v: unknown) => ({ v }), shown: (t: string) => `{"v":${t}}` },
  { name: "a map", sql: "map {'k': COLUMNS(*)}", wrap: (v: unknown) => ({ k: v }), shown: (t: string) => `{"k":${t}}` },
  { name: "a union", sql: "union_value(v := COLUMNS(*))", wrap: (v: unknown) => v, exported: asText, shown: null },
  { name: "a fixed-size array", sql: "array_value(COLUMNS(*))", wrap: (v: unknown) => [v], shown: (t: string) => `[${t}]` },
];
const NESTED = Object.entries(SETS)
  .flatMap(([set, sql]) =>
    WRAPS.map(({ name, sql: inner, wrap, exported, shown }) => ({
      set,
      name,
      wrap,
      shown,
      exported: exported ?? wrap,
      flat: QUERIES.indexOf(flatQuery(sql)) + 1,
      sql: `select ${inner} from (${sql}) order by n`,
    })),
  )
  .map((query, i) => ({ ...query, n: QUERIES.length + i + 1 }));

interface DuckdbText {
  columns: string[];
  rows: (string | null)[][];
}

beforeAll(() => {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  const script = join(work, "script.sql");
  writeFileSync(script, [SNAPSHOT, ...QUERIES, ...NESTED.map((query) => query.sql)].join("\n--;;\n"));
  // DuckDB writes a zone's instants in the machine's zone: UTC here.
  execFileSync(tool, [work, script], { stdio: "inherit", env: { ...process.env, TZ: "UTC" } });
});

const file = (n: number, ext: string) => join(work, `query-${n}.${ext}`);
const read = (n: number, ext: string) => readFileSync(file(n, ext), "utf8");
const tableOf = (n: number) => decodeArrowBytes(new Uint8Array(readFileSync(file(n, "arrow"))));

function expectRan(n: number) {
  let error = "";
  try {
    error = read(n, "error");
  } catch {
    // No error file: the query ran.
  }
  expect(error).toBe("");
}

// A float's number as the exports write it, as standard JSON output does:
// the shortest digits, positional from 1e-5 up to below 1e16 with ".0" on
// whole values, else with a bare exponent (1e16, 1e-7).
function jsonNumberText(value: number): string {
  if (value === 0) return Object.is(value, -0) ? "-0.0" : "0.0";
  const [mantissa, power] = Math.abs(value).toExponential().split("e") as [string, string];
  const digits = mantissa.replace(".", "");
  const point = Number(power) + 1;
  const sign = value < 0 ? "-" : "";
  if (point > 16 || point <= -5) return `${sign}${mantissa}e${point - 1}`;
  if (point <= 0) return `${sign}0.${"0".repeat(-point)}${digits}`;
  return `${sign}${digits.slice(0, point).padEnd(point, "0")}.${digits.slice(point) || "0"}`;
}

// DuckDB writes "2024-01-02 03:04:05.1" (with "+00" for a zone, "(BC)"
// after the day of a year before 1) and "03:04:05.1", the fraction without
// its trailing zeros. The grid writes "T" between date and time, every
// fractional digit of the unit, "Z" for a zone and "(BC)" last; the exports
// the fewest of 3, 6 or 9 digits, "+00:00" always and "(BC)" last, and a
// float's number as JSON does (1e16 where DuckDB writes 1e+16). Every other
// value (infinite instants, 24:00:00, nan too) reads as DuckDB writes it.
function asWritten(type: DataType, text: string, by: "grid" | "export"): string {
  if (DataType.isFloat(type) && by === "export" && Number.isFinite(Number(text))) return jsonNumberText(Number(text));
  const digits = (fraction: string, unitDigits: number) => {
    if (fraction === "") return "";
    const width = by === "grid" ? unitDigits : fraction.length <= 3 ? 3 : fraction.length <= 6 ? 6 : 9;
    return `.${fraction.padEnd(width, "0")}`;
  };
  const unitDigits = (unit: TimeUnit) => ({ [TimeUnit.SECOND]: 0, [TimeUnit.MILLISECOND]: 3, [TimeUnit.MICROSECOND]: 6, [TimeUnit.NANOSECOND]: 9 })[unit];
  if (DataType.isTimestamp(type) && !text.endsWith("infinity")) {
    const [, day, bc, clock, fraction = "", zone] = /^(\S+)( \(BC\))? (\d\d:\d\d:\d\d)(?:\.(\d+))?(\+00)?$/.exec(text)!;
    const end = by === "export" ? "+00:00" : zone ? "Z" : "";
    return `${day}T${clock}${digits(fraction, unitDigits(type.unit))}${end}${bc ?? ""}`;
  }
  if (DataType.isTime(type)) {
    const [, clock, fraction = ""] = /^(\d\d:\d\d:\d\d)(?:\.(\d+))?$/.exec(text)!;
    return `${clock}${digits(fraction, unitDigits(type.unit))}`;
  }
  return text;
}

describe.each(QUERIES.map((sql, i) => [i + 1, sql] as const))("query %i: %s", (n) => {
  const expected = () => {
    expectRan(n);
    const { columns, rows } = JSON.parse(read(n, "text")) as DuckdbText;
    const types = tableOf(n).schema.fields.map((field) => field.type as DataType);
    const as = (by: "grid" | "export") => rows.map((cells) => cells.map((text, c) => (text === null ? null : asWritten(types[c]!, text, by))));
    return { columns, rows: as("grid"), exported: as("export") };
  };

  it("reads every value in the grid as DuckDB's text of it", () => {
    const { columns, rows } = expected();
    const table = tableOf(n);
    expect(arrowColumnNames(table)).toEqual(columns);
    expect(table.numRows).toBe(rows.length);
    const readers = arrowCellReaders(table);
    const format = duckdbCellFormat(table);
    const shown = rows.map((_, row) => readers.map((reader, column) => format(reader(row), column).text));
    expect(shown).toEqual(rows.map((cells) => cells.map((text) => text ?? "null")));
    // A copied row or the JSON view: the same values, nulls as null.
    const records = arrowRecords(table).map((record) => Object.values(record).map((v, column) => (v === null ? null : format(v, column).text)));
    expect(records).toEqual(rows);
  });

  it("exports every value as DuckDB's text of it, as CSV and as JSON", () => {
    const { columns, exported } = expected();
    const csv = read(n, "csv").split("\n");
    expect(csv[0]).toBe(columns.join(","));
    expect(csv.slice(1, -1)).toEqual(exported.map((cells) => cells.map((text) => text ?? "").join(",")));
    const json = parse(read(n, "json")) as Record<string, unknown>[];
    expect(json.map((record) => Object.values(record).map((v) => (v === null ? null : String(v))))).toEqual(exported);
  });
});

// A JSON value with its numbers as their text.
function numbersAsText(value: unknown): unknown {
  if (isLosslessNumber(value)) return value.toString();
  if (Array.isArray(value)) return value.map(numbersAsText);
  if (value !== null && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, numbersAsText(v)]));
  return value;
}

describe.each(NESTED)("the $set values inside $name (query $n)", ({ n, flat, wrap, shown, exported: exportedAs }) => {
  const records = (k: number) => {
    expectRan(k);
    return arrowRecords(tableOf(k));
  };
  const exported = (k: number) => (parse(read(k, "json")) as Record<string, unknown>[]).map(numbersAsText) as Record<string, unknown>[];
  const wrapped = (rows: Record<string, unknown>[], as: (v: unknown) => unknown) =>
    rows.map((record) => Object.fromEntries(Object.entries(record).map(([name, v]) => [name, as(v)])));

  it("reads each as the grid reads it at the top of a result", () => {
    expect(records(n)).toEqual(wrapped(records(flat), wrap));
  });

  it("exports each as the exports write it at the top of a result", () => {
    expect(exported(n)).toEqual(wrapped(exported(flat), exportedAs));
  });

  it("shows each in the grid with its text at the top of a result, which is DuckDB's", () => {
    // Each cell of query n holds one value of the flat query's same column.
    const texts = (k: number) => {
      const table = tableOf(k);
      const format = duckdbCellFormat(table);
      const readers = arrowCellReaders(table);
      return Array.from({ length: table.numRows }, (_, row) => readers.map((read, column) => ({ value: read(row), text: format(read(row), column).text })));
    };
    const element = ({ value, text }: { value: unknown; text: string }) => (typeof value === "string" ? JSON.stringify(text) : text);
    const expected = texts(flat).map((cells) => cells.map((cell) => (shown ? shown(element(cell)) : cell.text)));
    expect(texts(n).map((cells) => cells.map((cell) => cell.text))).toEqual(expected);
  });
});
