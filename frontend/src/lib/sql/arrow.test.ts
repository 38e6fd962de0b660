import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import {
  type Data,
  type DataType,
  DateDay,
  DateMillisecond,
  Decimal,
  Dictionary,
  Field,
  FixedSizeBinary,
  Float32,
  Int32,
  IntervalDayTime,
  IntervalMonthDayNano,
  IntervalYearMonth,
  List,
  makeData,
  makeVector,
  Map_,
  RecordBatch,
  Schema,
  Struct,
  Table,
  tableFromArrays,
  tableToIPC,
  TimeMicrosecond,
  TimeMillisecond,
  TimestampMicrosecond,
  TimestampNanosecond,
  TimestampSecond,
  Utf8,
  vectorFromArray,
} from "apache-arrow";
import { describe, expect, it, vi } from "vitest";

import {
  arrowCellReaders,
  arrowColumnNames,
  arrowRecords,
  base64ToBytes,
  decodeArrowBase64,
  decodeArrowBytes,
  decodeArrowParts,
  decodeArrowStreamHead,
} from "./arrow";
import { cellText, compactJson, UnreadableValue, unsavableReason } from "./results";

// Written by the back end's snapshot query writer (see fixtures/README.md).
const streamBytes = new Uint8Array(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "fixtures/snapshot-types.arrow")));

const EXPECTED = [
  {
    big: 9007199254740993n,
    min_big: -9223372036854775808n,
    dec: "12345678901234567890.123456789",
    neg_dec: "-0.05",
    nothing: null,
    ts: "2024-01-02T03:04:05.123456",
    day: "2024-02-29",
    list: [1, 2, null],
    rec: { a: 1, b: "x" },
    s: "text <b>",
    d: 1.5,
    flag: true,
  },
  {
    big: null,
    min_big: 1n,
    dec: null,
    neg_dec: "1.00",
    nothing: 7,
    ts: null,
    day: null,
    list: [],
    rec: null,
    s: null,
    d: null,
    flag: null,
  },
];

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

describe("Arrow results", () => {
  it.each([
    ["stream file", () => decodeArrowBytes(streamBytes)],
    ["file form", () => decodeArrowBytes(tableToIPC(decodeArrowBytes(streamBytes), "file"))],
    ["base64 stream", () => decodeArrowBase64(toBase64(streamBytes))],
    // A head read first and the rest after it, cut inside a message.
    ["stream in two parts", () => decodeArrowParts([streamBytes.subarray(0, 5), streamBytes.subarray(5)])],
    ["stream cut mid-batch", () => decodeArrowParts([streamBytes.subarray(0, streamBytes.length - 40), streamBytes.subarray(streamBytes.length - 40)])],
    ["file form in two parts", () => {
      const file = tableToIPC(decodeArrowBytes(streamBytes), "file");
      return decodeArrowParts([file.subarray(0, 100), file.subarray(100)]);
    }],
  ])("reads every value of the %s exactly", (_name, decode) => {
    const table = decode();
    expect(arrowColumnNames(table)).toEqual(Object.keys(EXPECTED[0]!));
    expect(arrowRecords(table)).toEqual(EXPECTED);
    expect(arrowRecords(table, 1)).toHaveLength(1);
  });

  it("writes big numbers into JSON without rounding", () => {
    const [row] = arrowRecords(decodeArrowBytes(streamBytes), 1);
    expect(compactJson({ big: row!.big, dec: row!.dec })).toBe('{"big":9007199254740993,"dec":"12345678901234567890.123456789"}');
  });

  it.each([["not base64!"], ["abcde"]])("refuses %j as base64", (text) => {
    expect(() => base64ToBytes(text)).toThrow("invalid base64 text");
  });

  it("reads the whole batches at the head of a stream whose rest is not read", () => {
    const part = (from: number) => tableFromArrays({ n: Int32Array.from({ length: 1000 }, (_, i) => from + i) });
    const whole = new Table([...part(0).batches, ...part(1000).batches, ...part(2000).batches]);
    const stream = tableToIPC(whole, "stream");
    const rowsOf = (bytes: Uint8Array) => decodeArrowStreamHead(bytes)?.numRows ?? null;
    expect(rowsOf(stream)).toBe(3000);
    expect(rowsOf(stream.subarray(0, Math.floor(stream.length * 0.5)))).toBe(1000);
    expect(rowsOf(stream.subarray(0, 40))).toBeNull();
    expect(rowsOf(tableToIPC(whole, "file"))).toBeNull();
    expect(decodeArrowStreamHead(stream.subarray(0, Math.floor(stream.length * 0.5)))!.getChild("n")!.get(999)).toBe(999);
  });

  it.each([["JSON text", new TextEncoder().encode('{"rows":[]}')], ["three bytes", new Uint8Array([1, 2, 3])], ["nothing", new Uint8Array()]])(
    "fails on %s instead of reading an empty table",
    (_name, bytes) => {
      expect(() => decodeArrowBytes(bytes)).toThrow("not an Arrow IPC file or stream");
      expect(() => decodeArrowParts([bytes.subarray(0, 2), bytes.subarray(2)])).toThrow("not an Arrow IPC file or stream");
    },
  );
});

// Decimals of one width and scale as little-endian two's-complement words,
// the layout every Arrow writer gives them; nulls where a value is null.
function decimalData(bitWidth: number, scale: number, values: readonly (bigint | null)[], precision = 38) {
  const words = bitWidth / 32;
  const data = new Uint32Array(values.length * words);
  const valid = new Uint8Array(Math.ceil(values.length / 8));
  values.forEach((value, row) => {
    if (value === null) return;
    valid[row >> 3]! |= 1 << (row & 7);
    let bits = BigInt.asUintN(bitWidth, value);
    for (let w = 0; w < words; w += 1) {
      data[row * words + w] = Number(bits & 0xffffffffn);
      bits >>= 32n;
    }
  });
  return makeData({ type: new Decimal(scale, precision, bitWidth), length: values.length, data, nullBitmap: valid });
}
// Written as a stream and read back, as the screens get them.
const throughStream = (table: Table) => decodeArrowBytes(tableToIPC(table, "stream"));
const decimalColumn = (bitWidth: number, precision: number, scale: number, values: readonly (bigint | null)[]) =>
  throughStream(new Table({ d: makeVector(decimalData(bitWidth, scale, values, precision)) }));

const MAX_256 = "57896044618658097711785492504343953926634992332820282019728792003956564819967";
const MIN_256 = "-57896044618658097711785492504343953926634992332820282019728792003956564819968";

describe("Arrow decimals", () => {
  it.each([
    [32, 9, 0, [2147483647n, -2147483648n, 0n, -1n], ["2147483647", "-2147483648", "0", "-1"]],
    [32, 10, 9, [-2147483648n, 5n], ["-2.147483648", "0.000000005"]],
    [64, 18, 0, [9223372036854775807n, -9223372036854775808n], ["9223372036854775807", "-9223372036854775808"]],
    [64, 10, 2, [-5n, 12345n, 0n], ["-0.05", "123.45", "0.00"]],
    [64, 19, 18, [-9223372036854775808n], ["-9.223372036854775808"]],
    [
      128,
      38,
      0,
      [12345678901234567890123456789012345678n, -12345678901234567890123456789012345678n, 170141183460469231731687303715884105727n, -170141183460469231731687303715884105728n, 0n],
      ["12345678901234567890123456789012345678", "-12345678901234567890123456789012345678", "170141183460469231731687303715884105727", "-170141183460469231731687303715884105728", "0"],
    ],
    [128, 38, 2, [-5n, -12345678901234567890123456789012345678n], ["-0.05", "-123456789012345678901234567890123456.78"]],
    // No integer digits in the type: as DuckDB writes it, no "0" before the point.
    [128, 38, 38, [10n ** 37n, -1n, 0n], [".10000000000000000000000000000000000000", "-.00000000000000000000000000000000000001", ".00000000000000000000000000000000000000"]],
    [128, 39, 38, [-1n], ["-0.00000000000000000000000000000000000001"]],
    [128, 38, -3, [5n, -5n], ["5000", "-5000"]],
    [256, 76, 0, [2n ** 255n - 1n, -(2n ** 255n), 12345678901234567890123456789012345678n, -1n], [MAX_256, MIN_256, "12345678901234567890123456789012345678", "-1"]],
    [256, 76, 75, [-(2n ** 255n)], [`-57.${MIN_256.slice(3)}`]],
  ])("%i bits, precision %i, scale %i, read as their exact text", (bitWidth, precision, scale, values, texts) => {
    const table = decimalColumn(bitWidth, precision, scale, [...values, null]);
    const [read] = arrowCellReaders(table);
    expect(values.map((_, row) => read!(row))).toEqual(texts);
    expect(read!(values.length)).toBeNull();
    // The grid's text and the JSON of a copy or a save carry the same digits.
    expect(cellText(read!(0))).toBe(texts[0]);
    expect(compactJson(arrowRecords(table, 1))).toBe(`[{"d":"${texts[0]}"}]`);
  });

  it("reads decimals inside lists and records exactly", () => {
    const item = decimalData(128, 0, [12345678901234567890123456789012345678n, -1n, null]);
    const listType = new List(new Field("item", item.type, true));
    const list = makeData({ type: listType, length: 1, valueOffsets: new Int32Array([0, 3]), child: item });
    const inner = decimalData(64, 2, [-5n]);
    const record = makeData({ type: new Struct([new Field("d", inner.type, true)]), length: 1, children: [inner] });
    const table = throughStream(new Table({ list: makeVector(list), rec: makeVector(record) }));
    expect(arrowRecords(table)).toEqual([{ list: ["12345678901234567890123456789012345678", "-1", null], rec: { d: "-0.05" } }]);
  });

  it("reads a value it cannot turn into text as an unreadable value with the reason, which no save takes", () => {
    const table = tableFromArrays({ d: ["a", "b"] });
    const column = table.getChildAt(0)!;
    vi.spyOn(column, "get").mockImplementation(() => {
      throw new Error("no reader for this layout");
    });
    const child = vi.spyOn(table, "getChildAt").mockReturnValue(column);
    try {
      const [read] = arrowCellReaders(table);
      const value = read!(0);
      expect(value).toEqual(new UnreadableValue("no reader for this layout"));
      expect(cellText(value)).toBe("Cannot show this value: no reader for this layout");
      expect(unsavableReason([{ a: 1, d: value }])).toBe('The value in column "d" cannot be read: no reader for this layout');
      expect(unsavableReason([{ a: 1, d: "b" }])).toBeNull();
    } finally {
      child.mockRestore();
    }
  });
});

const UHUGEINT = new Map([
  ["ARROW:extension:name", "arrow.opaque"],
  ["ARROW:extension:metadata", '{"type_name":"uhugeint","vendor_name":"DuckDB"}'],
]);
// Unsigned 128-bit integers as 16 little-endian bytes each.
const bytes128 = (values: readonly bigint[]) =>
  Uint8Array.from(values.flatMap((value) => Array.from({ length: 16 }, (_, b) => Number((value >> BigInt(8 * b)) & 0xffn))));
// Intervals as months, days and nanoseconds (a 64-bit integer, low word first).
const monthDayNano = (values: readonly [number, number, bigint][]) =>
  Int32Array.from(values.flatMap(([months, days, nanos]) => [months, days, Number(BigInt.asIntN(32, nanos)), Number(BigInt.asIntN(32, nanos >> 32n))]));

// One table of a single column "v" of `field`, written as a stream and read back.
function columnTable(field: Field, data: Data) {
  const schema = new Schema([field]);
  return throughStream(new Table([new RecordBatch(schema, makeData({ type: new Struct(schema.fields), length: data.length, children: [data] }))]));
}

describe("Arrow values of every kind", () => {
  it.each([
    [
      "DuckDB's unsigned 128-bit integers",
      new FixedSizeBinary(16),
      UHUGEINT,
      bytes128([0n, 1n, 2n ** 64n, 2n ** 128n - 1n]),
      [0n, 1n, 18446744073709551616n, 340282366920938463463374607431768211455n],
    ],
    ["other 16-byte values", new FixedSizeBinary(16), undefined, bytes128([1n]), ["01000000000000000000000000000000"]],
    [
      "nanosecond instants",
      new TimestampNanosecond(),
      undefined,
      new BigInt64Array([1704164645123456789n, -1n, 7258118400123456789n]),
      ["2024-01-02T03:04:05.123456789", "1969-12-31T23:59:59.999999999", "2200-01-01T00:00:00.123456789"],
    ],
    [
      "microsecond instants with a zone",
      new TimestampMicrosecond("Etc/UTC"),
      undefined,
      new BigInt64Array([253402300799999999n, -1n, 1704164645000001n]),
      ["9999-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999Z", "2024-01-02T03:04:05.000001Z"],
    ],
    ["second instants", new TimestampSecond(), undefined, new BigInt64Array([0n, -1n]), ["1970-01-01T00:00:00", "1969-12-31T23:59:59"]],
    [
      "times of day",
      new TimeMicrosecond(),
      undefined,
      new BigInt64Array([11045123456n, 86400000000n, 0n, 86400000001n]),
      ["03:04:05.123456", "24:00:00", "00:00:00", "86400000001"],
    ],
    ["millisecond times of day", new TimeMillisecond(), undefined, new Int32Array([1, 86399999]), ["00:00:00.001", "23:59:59.999"]],
    // Years before 1 as DuckDB counts them, from 1 BC.
    [
      "dates",
      new DateDay(),
      undefined,
      new Int32Array([19782, -1, 2932897, -719528, -719529, 2147483647, -2147483647]),
      ["2024-02-29", "1969-12-31", "10000-01-01", "0001-01-01 (BC)", "0002-12-31 (BC)", "infinity", "-infinity"],
    ],
    [
      "instants beyond the platform's calendar and before year 1",
      new TimestampMicrosecond(),
      undefined,
      new BigInt64Array([9000000000000000000n, -62154082676500000n, 9223372036854775807n]),
      ["287168-08-24T16:00:00", "0001-06-01T01:02:03.500000 (BC)", "infinity"],
    ],
    ["millisecond dates", new DateMillisecond(), undefined, new BigInt64Array([1709164800000n, -86400000n]), ["2024-02-29", "1969-12-31"]],
    [
      "intervals",
      new IntervalMonthDayNano(),
      undefined,
      monthDayNano([
        [14, 3, 14706789012000n],
        [-13, -1, -360000000001000n],
        [0, 0, 0n],
        [1, 1, 1n],
      ]),
      ["1 year 2 months 3 days 04:05:06.789012", "-1 year -1 month -1 day -100:00:00.000001", "00:00:00", "1 month 1 day 00:00:00.000000001"],
    ],
    ["year-month intervals", new IntervalYearMonth(), undefined, new Int32Array([13, -1, 24]), ["1 year 1 month", "-1 month", "2 years"]],
    // By their own digits, not those of the double they widen to.
    ["single floats", new Float32(), undefined, new Float32Array([0.1, 3.4e38, -2.5, 1e-45, 16777216]), [0.1, 3.4e38, -2.5, 1e-45, 16777216]],
    ["day-time intervals", new IntervalDayTime(), undefined, new Int32Array([1, 1500, -2, 0]), ["1 day 00:00:01.5", "-2 days"]],
  ] as [string, DataType, Map<string, string> | undefined, ArrayLike<unknown>, unknown[]][])(
    "reads %s exactly, at the top of a result and inside a list, a record and a map",
    (_name, type, metadata, storage, expected) => {
      // The values, then a null.
      const count = expected.length + 1;
      const nullBitmap = new Uint8Array(Math.ceil(count / 8)).fill(0xff);
      nullBitmap[expected.length >> 3]! &= ~(1 << (expected.length & 7));
      const size = storage.length / expected.length;
      const data = new (storage.constructor as new (n: number) => ArrayLike<unknown> & { set(a: ArrayLike<unknown>): void })(size * count);
      data.set(storage);
      const leaf = makeData({ type, length: count, nullCount: 1, data, nullBitmap } as never) as Data;
      const field = (name: string) => new Field(name, type, true, metadata);
      const values = [...expected, null];

      const top = columnTable(field("v"), leaf);
      expect(arrowRecords(top).map((record) => record.v)).toEqual(values);
      expect(arrowCellReaders(top)[0]!(0)).toEqual(expected[0]);

      const list = makeData({ type: new List(field("item")), length: 1, valueOffsets: new Int32Array([0, count]), child: leaf });
      expect(arrowRecords(columnTable(new Field("v", list.type), list))).toEqual([{ v: values }]);

      const record = makeData({ type: new Struct([field("x")]), length: count, children: [leaf] });
      expect(arrowRecords(columnTable(new Field("v", record.type), record))).toEqual(values.map((x) => ({ v: { x } })));

      const keys = vectorFromArray(values.map((_, i) => `k${i}`), new Utf8()).data[0]!;
      const entries = makeData({ type: new Struct([new Field("key", new Utf8(), false), field("value")]), length: count, children: [keys, leaf] });
      const map = makeData({ type: new Map_(new Field("entries", entries.type, false)), length: 1, valueOffsets: new Int32Array([0, count]), child: entries });
      expect(arrowRecords(columnTable(new Field("v", map.type), map))).toEqual([{ v: Object.fromEntries(values.map((v, i) => [`k${i}`, v])) }]);
    },
  );

  it("reads a dictionary's values as their own type reads them", () => {
    const instants = makeVector(makeData({ type: new TimestampNanosecond(), length: 2, data: new BigInt64Array([1704164645123456789n, -1n]) }));
    const type = new Dictionary(new TimestampNanosecond(), new Int32());
    const keys = makeData({ type, length: 3, data: new Int32Array([1, 0, 1]), dictionary: instants });
    expect(arrowRecords(columnTable(new Field("v", type), keys)).map((record) => record.v)).toEqual([
      "1969-12-31T23:59:59.999999999",
      "2024-01-02T03:04:05.123456789",
      "1969-12-31T23:59:59.999999999",
    ]);
  });
});
