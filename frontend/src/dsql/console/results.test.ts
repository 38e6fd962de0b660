import { describe, expect, it } from "vitest";

import { INITIAL_TAB_STATE, type DsqlTabState } from "../store/tabStore";
import { resultSummary, runStatus, statement } from "../store/testBackend";
import type { DsqlStatementResult } from "../../lib/ipc/types/dsql";
import { cellText, columnClass, inspectorRecord } from "./cells";
import {
  exportFileName,
  hasMessages,
  jobLine,
  messageCount,
  outcomeParts,
  selectedKey,
  summaryParts,
  tabLabelParts,
} from "./results";
import { effectiveRowLimit, parseCustomLimit, rowLimitLabel } from "./rowLimit";

const failed = (index: number): DsqlStatementResult =>
  statement(index, { state: "failed", commandTag: "", error: { kind: "database", message: "duplicate key", sqlState: "23505" } });
const tab = (statements: DsqlStatementResult[], extra: Partial<DsqlTabState> = {}): DsqlTabState => ({
  ...INITIAL_TAB_STATE,
  run: runStatus("t", "r1", "failed", { statements }),
  ...extra,
});

describe("results tabs", () => {
  it.each<[string, DsqlStatementResult, string[]]>([
    ["a query", statement(0, { result: resultSummary("a", { rowCount: 1234 }) }), ["1", "SELECT", "1,234 rows"]],
    ["an insert", statement(1, { commandTag: "INSERT 0 1", rowsAffected: 1, result: null }), ["2", "INSERT", "1 row affected"]],
    ["a failure", failed(2), ["3", "Error", "23505"]],
    ["a statement with an empty tag", statement(0, { commandTag: "", span: { ...statement(0).span, kind: "ddl" } }), ["1", "DDL"]],
  ])("labels %s", (_name, stmt, parts) => {
    expect(tabLabelParts(stmt)).toEqual(parts);
  });

  it("selects the first error, else the first result, else Messages, and keeps a choice that still exists", () => {
    const ok = statement(0, { result: resultSummary("a") });
    expect(selectedKey(tab([ok, failed(1)]))).toBe("statement-1");
    expect(selectedKey(tab([statement(0), ok]))).toBe("statement-0");
    expect(selectedKey(tab([statement(0, { result: null })]))).toBe("messages");
    expect(selectedKey(tab([ok, failed(1)], { selectedResult: "statement-0" }))).toBe("statement-0");
    expect(selectedKey(tab([ok, failed(1)], { selectedResult: "messages" }))).toBe("messages");
    // Messages with nothing to report, or a tab gone with its run, fall back.
    expect(selectedKey(tab([ok], { selectedResult: "messages" }))).toBe("statement-0");
    expect(selectedKey(tab([ok], { selectedResult: "statement-4" }))).toBe("statement-0");
    // A notice of any severity is something to report, though not counted.
    const noticed = statement(1, { notices: [{ severity: "NOTICE", message: "skipping" }] });
    expect(selectedKey(tab([ok, noticed], { selectedResult: "messages" }))).toBe("messages");
    expect(hasMessages(tab([ok, noticed]))).toBe(true);
    expect(hasMessages(tab([ok]))).toBe(false);
    expect(messageCount(tab([ok, noticed]))).toBe(0);
  });

  it("counts what Messages has to report", () => {
    const warned = statement(0, { notices: [{ severity: "warning", message: "w" }] });
    const noticed = statement(1, { notices: [{ severity: "NOTICE", message: "n" }] });
    const cancelled = statement(2, { state: "cancelled" });
    const state = tab([warned, noticed, cancelled, failed(3)], { runError: "gone" });
    state.run = { ...state.run!, error: { kind: "sessionClosed", message: "closed" } };
    expect(messageCount(state)).toBe(5);
  });

  it.each<[string, DsqlTabState, DsqlStatementResult | null, string[]]>([
    ["before the first answer", { ...INITIAL_TAB_STATE, starting: true }, null, ["Starting…"]],
    ["a finished run", tab([statement(0), failed(1), statement(2, { state: "notRun" })]), null, ["3 statements", "1 failed", "1 not run"]],
    [
      "a complete result being sorted",
      tab([], { sortingStatement: 0 }),
      statement(0, { elapsedMs: 1250, result: resultSummary("a", { rowCount: 1001 }) }),
      ["1,001 rows", "1.3 s", "sorting…"],
    ],
    ["a result still coming", tab([]), statement(0, { elapsedMs: 4, result: resultSummary("a", { complete: false }) }), ["3 rows so far"]],
  ])("summarises %s", (_name, state, stmt, parts) => {
    expect(summaryParts(state, stmt)).toEqual(parts);
  });

  it.each<[DsqlStatementResult, string[]]>([
    [statement(0, { rowsAffected: 2, result: null, commitStatus: "committed", elapsedMs: 12.4 }), ["2 rows affected", "committed", "12 ms"]],
    [statement(0, { state: "notRun", elapsedMs: 0 }), ["not run"]],
    [statement(0, { state: "failed", commitStatus: "unknown", elapsedMs: 3000 }), ["failed", "outcome unknown", "3.0 s"]],
  ])("tells a statement's outcome %#", (stmt, parts) => {
    expect(outcomeParts(stmt)).toEqual(parts);
  });
});

describe("job lines", () => {
  it.each([
    [{ jobId: "j1", objectName: " idx_a ", state: "processing" }, true, "Building idx_a… job j1", null],
    [{ jobId: "j1", objectName: "idx_a", state: "completed" }, false, "Built idx_a · job j1", null],
    [{ jobId: "j1", objectName: null, state: "failed", details: "bad" }, false, "Building the index failed · job j1",
      "The failed index keeps its name and queries don't use it. Drop it before creating it again: DROP INDEX the index;"],
    [{ jobId: "j1", objectName: "idx_a", state: "unknown", indexValid: false }, false, "Outcome unknown · job j1",
      "idx_a is invalid: queries don't use it. Drop it before creating it again: DROP INDEX idx_a;"],
    [{ jobId: "j1", objectName: "idx_a", state: "unknown", indexValid: true }, false, "Outcome unknown · job j1", "idx_a is valid."],
  ] as const)("%j", (job, busy, text, advice) => {
    const line = jobLine(job as never);
    expect([line.busy, line.text, line.advice]).toEqual([busy, text, advice]);
  });
});

describe("cells", () => {
  it.each([
    [{ name: "a", typeName: "numeric(10,2)" }, "number"],
    [{ name: "a", typeName: "double precision" }, "number"],
    [{ name: "a", typeName: "text", annotation: "JSONB" }, "json"],
    [{ name: "a", typeName: "bool" }, "boolean"],
    [{ name: "a", typeName: "bytea" }, "bytes"],
    [{ name: "a", typeName: "uuid" }, "text"],
  ])("classes %j as %s", (column, cellClass) => {
    expect(columnClass(column)).toBe(cellClass);
  });

  it("shows NULL, booleans and one-line json, and parses values for the inspector", () => {
    expect([cellText(null, "text"), cellText("t", "boolean"), cellText('{\n  "a": 1\n}', "json"), cellText("t", "text")]).toEqual([
      "NULL",
      "true",
      '{ "a": 1 }',
      "t",
    ]);
    const columns = [
      { name: "doc", typeName: "jsonb" },
      { name: "bad", typeName: "json" },
      { name: "ok", typeName: "boolean" },
      { name: "n", typeName: "int8" },
    ];
    expect(inspectorRecord(columns, ['{"a":[1]}', "{oops", "f", "9007199254740993"])).toEqual({
      doc: { a: [1] },
      bad: "{oops",
      ok: false,
      n: "9007199254740993",
    });
  });
});

describe("row limit and export names", () => {
  it.each([
    ["2500", 2500],
    ["500000", 500000],
    ["0", null],
    ["500001", null],
    ["1e3", null],
    ["12.5", null],
    ["", null],
  ])("custom limit %j", (text, value) => {
    const parsed = parseCustomLimit(text);
    expect(parsed).toEqual(value ?? { error: "Enter a whole number from 1 to 500,000." });
  });

  it("reads the tab's stored limit and names the export file", () => {
    expect([effectiveRowLimit(undefined), effectiveRowLimit(null), effectiveRowLimit(10_000)]).toEqual([100, null, 10_000]);
    expect([rowLimitLabel(10_000), rowLimitLabel(null)]).toEqual(["Limit 10,000", "No limit"]);
    expect(exportFileName(0, "csv", new Date("2025-03-01T10:20:30.456Z"))).toBe("dsql_statement_1_2025-03-01T10-20-30-456Z.csv");
  });
});
