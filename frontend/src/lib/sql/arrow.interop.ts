// Snapshot results as the back end writes them (DuckDB's Arrow batches
// through the snapshot query writer), read the way the snapshot tab reads
// them: every value's text in the grid and in the records of a copy or a
// JSON view is DuckDB's own text of it, and so is every cell of the back
// end's CSV and JSON exports of the same file. The files come from the
// corvabel_snapshot_arrow program (tools/test-interop.sh).
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { parse } from "lossless-json";
import { beforeAll, describe, expect, it } from "vitest";

import { arrowCellReaders, arrowColumnNames, arrowRecords, decodeArrowBytes } from "./arrow";
import { cellText } from "./results";

const tool = process.env.CORVABEL_SNAPSHOT_ARROW;
const root = process.env.CORVABEL_INTEROP_DIR;
if (!tool || !root) throw new Error("CORVABEL_SNAPSHOT_ARROW and CORVABEL_INTEROP_DIR must be set (tools/test-interop.sh)");
const work = join(root, "snapshot-decimals");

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

// What a user runs over it (the default query, sums, a filter) and values
// DuckDB's Arrow export turns into 128-bit decimals (HUGEINT, its extremes).
const QUERIES = [
  "select * from snapshot order by pk",
  "select sum(big) as total, sum(money) as money from snapshot where pk in ('a', 'e')",
  "select pk, big from snapshot where big is not null order by pk",
  "select sum(range)::HUGEINT as h, 170141183460469231731687303715884105727::HUGEINT as hmax, (-170141183460469231731687303715884105727 - 1)::HUGEINT as hmin from range(3)",
];

interface DuckdbText {
  columns: string[];
  rows: (string | null)[][];
}

beforeAll(() => {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  const script = join(work, "script.sql");
  writeFileSync(script, [SNAPSHOT, ...QUERIES].join("\n--;;\n"));
  execFileSync(tool, [work, script], { stdio: "inherit" });
});

const file = (n: number, ext: string) => join(work, `query-${n}.${ext}`);
const read = (n: number, ext: string) => readFileSync(file(n, ext), "utf8");

describe.each(QUERIES.map((sql, i) => [i + 1, sql] as const))("query %i: %s", (n) => {
  const expected = () => {
    let error = "";
    try {
      error = read(n, "error");
    } catch {
      // No error file: the query ran.
    }
    expect(error).toBe("");
    return JSON.parse(read(n, "text")) as DuckdbText;
  };

  it("reads every value in the grid as DuckDB's text of it", () => {
    const { columns, rows } = expected();
    const table = decodeArrowBytes(new Uint8Array(readFileSync(file(n, "arrow"))));
    expect(arrowColumnNames(table)).toEqual(columns);
    expect(table.numRows).toBe(rows.length);
    const readers = arrowCellReaders(table);
    const shown = rows.map((_, row) => readers.map((reader) => cellText(reader(row))));
    expect(shown).toEqual(rows.map((cells) => cells.map((text) => text ?? "null")));
    // A copied row or the JSON view: the same text, nulls as null.
    const records = arrowRecords(table).map((record) => Object.values(record).map((v) => (typeof v === "bigint" ? v.toString() : v)));
    expect(records).toEqual(rows);
  });

  it("exports every value as DuckDB's text of it, as CSV and as JSON", () => {
    const { columns, rows } = expected();
    const csv = read(n, "csv").split("\n");
    expect(csv[0]).toBe(columns.join(","));
    expect(csv.slice(1, -1)).toEqual(rows.map((cells) => cells.map((text) => text ?? "").join(",")));
    const json = parse(read(n, "json")) as Record<string, unknown>[];
    expect(json.map((record) => Object.values(record).map((v) => (v === null ? null : String(v))))).toEqual(rows);
  });
});
