import { Float32, Float64, Int32, makeData, makeVector, Table } from "apache-arrow";
import { describe, expect, it } from "vitest";

import { arrowCellReaders } from "./arrow";
import { duckdbCellFormat, duckdbFloatText } from "./duckdbText";

describe("DuckDB's float texts", () => {
  // Each value with the text DuckDB 1.4 gives it as CAST(x AS VARCHAR).
  it.each([
    [Number.NaN, "nan"],
    [Infinity, "inf"],
    [-Infinity, "-inf"],
    [-0, "-0.0"],
    [0, "0.0"],
    [1, "1.0"],
    [0.1, "0.1"],
    [-2.5, "-2.5"],
    [1e15, "1000000000000000.0"],
    [1e16, "1e+16"],
    [1.2345678901234568e17, "1.2345678901234568e+17"],
    [0.0001, "0.0001"],
    [1e-5, "1e-05"],
    [5e-324, "5e-324"],
    [1.7976931348623157e308, "1.7976931348623157e+308"],
  ])("writes %d as %s", (value, text) => {
    expect(duckdbFloatText(value)).toBe(text);
  });

  it("shows a result's DOUBLE and REAL columns so, its other columns as every result does", () => {
    const table = new Table({
      d: makeVector(makeData({ type: new Float64(), length: 3, data: new Float64Array([Number.NaN, -0, 1]) })),
      r: makeVector(makeData({ type: new Float32(), length: 3, data: new Float32Array([0.1, -Infinity, 3.4e38]) })),
      i: makeVector(makeData({ type: new Int32(), length: 3, data: new Int32Array([1, 0, -1]) })),
    });
    const format = duckdbCellFormat(table);
    const readers = arrowCellReaders(table);
    const shown = [0, 1, 2].map((row) => readers.map((read, column) => format(read(row), column).text));
    expect(shown).toEqual([
      ["nan", "0.1", "1"],
      ["-0.0", "-inf", "0"],
      ["1.0", "3.4e+38", "-1"],
    ]);
  });
});
