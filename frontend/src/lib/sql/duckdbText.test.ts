import { Field, Float32, Float64, Int32, List, makeData, makeVector, Map_, Struct, Table, Utf8, vectorFromArray } from "apache-arrow";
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

  it("shows the floats inside lists, records and maps so, and their other values as every result does", () => {
    const list = (type: Float64 | Float32 | Int32) => new List(new Field("item", type, true));
    const map = <K extends Utf8 | Float64, V extends Utf8 | Float64>(key: K, value: V) =>
      new Map_<K, V>(new Field("entries", new Struct<{ key: K; value: V }>([new Field("key", key, false), new Field("value", value, true)])));
    const table = new Table({
      l: vectorFromArray([[Number.NaN, Infinity, -0, 1e16, null], []], list(new Float64())),
      r: vectorFromArray([[0.1, -Infinity], [1]], list(new Float32())),
      i: vectorFromArray([[1, -0], [2]], list(new Int32())),
      s: vectorFromArray(
        [{ x: Number.NaN, y: -Infinity, t: "a" }, { x: 1, y: 2.5, t: null }],
        new Struct([new Field("x", new Float64(), true), new Field("y", new Float64(), true), new Field("t", new Utf8(), true)]),
      ),
      m: vectorFromArray(
        [new Map([["z", 1e16]]), new Map([["k", -0]])],
        map(new Utf8(), new Float64()),
      ),
      k: vectorFromArray(
        [new Map([[1, "one"], [Number.NaN, "none"]]), new Map([[1e16, "big"]])],
        map(new Float64(), new Utf8()),
      ),
    });
    const format = duckdbCellFormat(table);
    const readers = arrowCellReaders(table);
    const shown = [0, 1].map((row) => readers.map((read, column) => format(read(row), column).text));
    expect(shown).toEqual([
      ["[nan,inf,-0.0,1e+16,null]", "[0.1,-inf]", "[1,0]", '{"x":nan,"y":-inf,"t":"a"}', '{"z":1e+16}', '{"1.0":"one","nan":"none"}'],
      ["[]", "[1.0]", "[2]", '{"x":1.0,"y":2.5,"t":null}', '{"k":-0.0}', '{"1e+16":"big"}'],
    ]);
  });
});
