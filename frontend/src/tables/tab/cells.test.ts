import { describe, expect, it } from "vitest";

import { parseJson } from "../../lib/ipc/json";
import { cellCopyText, cellDisplayText, cellEditText, isJsonCellValue, parseCellEdit, type ValueMark } from "./cells";

const row = parseJson(
  '{"big":12345678901234567890123456789012345678,"n53":9007199254740993,"f":1.5,"s":"x","nil":null,"b":true,' +
    `"m":{"k":"${"v".repeat(60)}"},"l":[1,2],"empty":""}`,
) as Record<string, unknown>;

describe("item cells", () => {
  it.each([
    ["big", "12345678901234567890123456789012345678", "12345678901234567890123456789012345678", false],
    ["n53", "9007199254740993", "9007199254740993", false],
    ["f", "1.5", "1.5", false],
    ["s", "x", "x", false],
    ["nil", "null", "null", false],
    ["b", "true", "true", false],
    ["missing", "", "", false],
    ["empty", '""', "", false],
    ["m", `{"k":"${"v".repeat(44)}...`, `{"k":"${"v".repeat(60)}"}`, true],
    ["l", "[1,2]", "[1,2]", true],
  ])("%s draws and copies exactly", (name, drawn, copied, json) => {
    expect(cellDisplayText(row[name])).toBe(drawn);
    expect(cellCopyText(row[name])).toBe(copied);
    expect(isJsonCellValue(row[name])).toBe(json);
  });
});

describe("typed item cells", () => {
  // Binary arrives as byte values, sets as arrays; the page marks which.
  it.each<[string, unknown, ValueMark | undefined, string, string]>([
    ["binary", [104, 105, 0, 255], "B", "aGkA/w==", "aGkA/w=="],
    ["empty binary", [], "B", "", ""],
    ["string set", ["a", "b"], "SS", 'SS ["a","b"]', '["a","b"]'],
    ["number set", parseJson("[1, 12345678901234567890123456789012345678]"), "NS", "NS [1,12345678901234567890123456789012345678]", "[1,12345678901234567890123456789012345678]"],
    ["binary set", [[1], [2, 3]], "BS", 'BS ["AQ==","AgM="]', "[[1],[2,3]]"],
    ["list of bytes, unmarked", [104, 105], undefined, "[104,105]", "[104,105]"],
    ["binary mark on a value that no longer fits", [1, 300], "B", "[1,300]", "[1,300]"],
  ])("%s draws and copies recognisably", (_name, value, mark, drawn, copied) => {
    expect(cellDisplayText(value, mark)).toBe(drawn);
    expect(cellCopyText(value, mark)).toBe(copied);
  });
});

describe("cell edits", () => {
  it.each([
    ['{"a":1}', false, { a: 1 }],
    ["hello", false, "hello"],
    ["undefined", false, "undefined"],
    ["12345678901234567890123456789012345679", false, "lossless"],
    ["not json", true, undefined],
    ["[1,2", true, undefined],
    ["null", true, null],
  ])("%s (json cell %s)", (text, json, expected) => {
    const parsed = parseCellEdit(text, json);
    if (expected === undefined) expect(parsed).toBeUndefined();
    else if (expected === "lossless") expect(cellCopyText(parsed?.value)).toBe(text);
    else expect(parsed).toEqual({ value: expected });
  });

  it("opens the editor with the whole value", () => {
    expect(cellEditText(row.m)).toBe(`{"k":"${"v".repeat(60)}"}`);
    expect(cellEditText(row.big)).toBe("12345678901234567890123456789012345678");
    expect(cellEditText(row.s)).toBe("x");
  });
});
