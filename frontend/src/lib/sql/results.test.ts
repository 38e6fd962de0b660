import { describe, expect, it } from "vitest";

import { cellText, parseMaxRows, resultFileName, resultSummary, uniqueColumnNames } from "./results";

describe("result rules", () => {
  it.each([
    ["100 rows", 100],
    ["1,000 rows", 1000],
    ["500,000 rows", 500000],
    ["0", 1],
    ["-5", 1],
    ["many", 100],
    ["", 100],
    [2.7, 2],
  ])("reads the row limit %j as %i", (text, rows) => {
    expect(parseMaxRows(text)).toBe(rows);
  });

  it.each([
    [["", "a", "a"], ["col_0", "a", "a_2"]],
    [["a", "a", "a", "a_2"], ["a", "a_2", "a_3", "a_2_2"]],
    [["", ""], ["col_0", "col_1"]],
  ])("makes column names %j unique", (columns, names) => {
    expect(uniqueColumnNames(columns)).toEqual(names);
  });

  it.each([
    [null, "Run a query to preview results."],
    [{ rowCount: 1, elapsedMs: 12 }, "1 row · 12 ms"],
    [{ rowCount: 12345, elapsedMs: 1250 }, "12,345 rows · 1.3s"],
    [{ rowCount: 0, elapsedMs: 999, bytesScanned: 1 }, "0 rows · 999 ms · 1 byte scanned"],
    [{ rowCount: 2, elapsedMs: 5, bytesScanned: 2_500_000 }, "2 rows · 5 ms · 2.5 MB scanned"],
    [{ rowCount: 2, elapsedMs: 5, bytesScanned: 3_200_000_000 }, "2 rows · 5 ms · 3.2 GB scanned"],
  ])("summarises %j", (result, text) => {
    expect(resultSummary(result)).toBe(text);
  });

  it("writes cells exactly", () => {
    expect([null, undefined, "x", 1.5, true, 9007199254740993n].map(cellText)).toEqual(["null", "", "x", "1.5", "true", "9007199254740993"]);
    expect(cellText({ a: [1, 9007199254740993n], b: "<b>" })).toBe('{"a":[1,9007199254740993],"b":"<b>"}');
  });

  it("names result files after the table of the ARN", () => {
    const now = new Date("2024-01-02T03:04:05.678Z");
    expect(resultFileName("arn:aws:dynamodb:eu-west-1:1:table/My.Table", "csv", now)).toBe("My_Table_2024-01-02T03-04-05-678Z.csv");
    expect(resultFileName(undefined, "json", now)).toBe("table_2024-01-02T03-04-05-678Z.json");
  });
});
