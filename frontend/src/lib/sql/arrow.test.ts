import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { Table, tableFromArrays, tableToIPC } from "apache-arrow";
import { describe, expect, it } from "vitest";

import { arrowColumnNames, arrowRecords, base64ToBytes, decodeArrowBase64, decodeArrowBytes, decodeArrowParts, decodeArrowStreamHead } from "./arrow";
import { compactJson } from "./results";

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
