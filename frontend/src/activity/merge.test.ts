import { LosslessNumber } from "lossless-json";
import { describe, expect, it } from "vitest";

import { callErrorCause, logCause } from "./cause";
import { describeActivity, filterTexts, statementLines } from "./describe";
import { activityExportText, activityFileName } from "./exportForm";
import { mergeActivity } from "./merge";
import type { AwsCallRecord, GroupedRow, LogLine } from "./types";

const TABLE = "arn:aws:dynamodb:us-east-1:000000000000:table/Orders";
const BASE = Date.parse("2026-12-16T10:00:00.000Z");
const iso = (ms: number) => new Date(BASE + ms).toISOString();

function pageLine(id: string, ms: number, fields: Partial<LogLine> = {}, details: Record<string, unknown> = {}): LogLine {
  const t = BASE + ms;
  return {
    id,
    timestamp: { secs_since_epoch: Math.floor(t / 1000), nanos_since_epoch: (t % 1000) * 1_000_000 },
    level: "info",
    group: { type: "table", arn: TABLE },
    operationType: "scan",
    details: { type: "tableOperation", itemsCount: 10, scannedCount: 20, params: {}, ...details },
    durationMs: 5,
    requestId: null,
    ...fields,
  };
}

function scanCall(id: string, ms: number, fields: Partial<AwsCallRecord> = {}): AwsCallRecord {
  return {
    callId: id,
    service: "dynamodb",
    operation: "Scan",
    phase: "succeeded",
    resource: TABLE,
    startedAt: iso(ms - 5),
    finishedAt: iso(ms),
    durationMs: 5,
    ...fields,
  };
}

describe("mergeActivity: matching", () => {
  it("joins a page line with its call by request id", () => {
    const rows = mergeActivity({
      logs: [pageLine("l1", 0, { requestId: "R1" })],
      awsCalls: [scanCall("c1", 60_000, { resultSummary: { requestId: "R1" } }), scanCall("c2", 0)],
    });
    expect(rows.map((r) => r.id).sort()).toEqual(["aws:c2", "merged:l1:c1"]);
  });

  it("joins by time when one call and one line lie within 5 s of each other", () => {
    const rows = mergeActivity({ logs: [pageLine("l1", 0)], awsCalls: [scanCall("c1", 1_000)] });
    expect(rows.map((r) => r.id)).toEqual(["merged:l1:c1"]);
    expect(rows[0]!.timeMs).toBe(BASE + 1_000);
  });

  it("does not join two scan lines of one table within 5 s without request ids", () => {
    const rows = mergeActivity({
      logs: [pageLine("l2", 1_000), pageLine("l1", 0)],
      awsCalls: [scanCall("c1", 200), scanCall("c2", 1_200)],
    });
    expect(rows.map((r) => r.kind).sort()).toEqual(["awsCall", "awsCall", "operationLog", "operationLog"]);
  });

  it("does not join a call of another table, operation or outside the window", () => {
    const rows = mergeActivity({
      logs: [pageLine("l1", 0)],
      awsCalls: [scanCall("c1", 500, { resource: "arn:other" }), scanCall("c2", 600, { operation: "Query" }), scanCall("c3", 5_001)],
    });
    expect(rows.every((r) => r.kind !== "mergedTableOperation")).toBe(true);
  });
});

describe("mergeActivity: grouping", () => {
  it("groups a three-page scan into one row, pages oldest first", () => {
    const logs = [2, 1, 0].map((i) => pageLine(`l${i}`, i * 10_000, { requestId: `R${i}` }, { itemsCount: i + 1, lastEvaluatedKey: i < 2 ? "k" : null }));
    const calls = [0, 1, 2].map((i) => scanCall(`c${i}`, i * 10_000, { parentId: "read-1", resultSummary: { requestId: `R${i}` } }));
    const rows = mergeActivity({ logs, awsCalls: calls });
    expect(rows).toHaveLength(1);
    const row = rows[0] as GroupedRow;
    expect(row.id).toBe("grouped:read-1");
    expect(row.children.map((c) => c.log.id)).toEqual(["l0", "l1", "l2"]);
    expect(row.aggregate).toEqual({ pageCount: 3, totalItems: 6, totalScanned: 60, totalDurationMs: 15, hasMorePages: false, failedCount: 0 });
    const items = Object.fromEntries(describeActivity(row, false).metadata.map((m) => [m.key, m.value]));
    expect(items).toMatchObject({ pages: "3", items: "6", scanned: "60", time: "15ms" });
  });
});

describe("mergeActivity: scope and search", () => {
  const calls = [
    scanCall("mine", 1, { tabId: "tab-a" }),
    scanCall("other-tab", 2, { tabId: "tab-b" }),
    scanCall("untabbed-table", 3, { resource: TABLE }),
    scanCall("untabbed-elsewhere", 4, { resource: "arn:else" }),
    { callId: "sts", service: "sts", operation: "GetCallerIdentity", phase: "failed", resource: "x", finishedAt: iso(5) },
    { callId: "no-resource", service: "s3", operation: "ListBuckets", phase: "succeeded", finishedAt: iso(6) },
  ] as AwsCallRecord[];
  const ids = (input: Parameters<typeof mergeActivity>[0]) => mergeActivity(input).map((r) => r.id).sort();

  it.each([
    ["no active tab takes every call", {}, ["aws:mine", "aws:no-resource", "aws:other-tab", "aws:sts", "aws:untabbed-elsewhere", "aws:untabbed-table"]],
    [
      "an active tab with a table filter",
      { activeTabId: "tab-a", groupFilters: [{ type: "table" as const, arn: TABLE }] },
      ["aws:mine", "aws:no-resource", "aws:sts", "aws:untabbed-table"],
    ],
    ["active-tab-only", { activeTabId: "tab-a", scopeMode: "active-tab-only" as const }, ["aws:mine"]],
    ["active-tab-only without a tab", { scopeMode: "active-tab-only" as const }, []],
  ])("%s", (_name, extra, expected) => {
    expect(ids({ logs: [], awsCalls: calls, ...extra })).toEqual(expected);
  });

  it("takes log lines by group and operation type, none in active-tab-only mode", () => {
    const logs = [
      pageLine("t", 0),
      pageLine("u", 0, { group: { type: "table", arn: "arn:u" } }),
      pageLine("ssoLogin", 0, { group: { type: "auth", profile: "p" }, operationType: "ssoLogin", details: { type: "authOperation" } }),
    ];
    expect(ids({ logs, awsCalls: [], groupFilters: [{ type: "table", arn: TABLE }] })).toEqual(["log:t"]);
    expect(ids({ logs, awsCalls: [], operationTypes: ["scan"] })).toEqual(["log:t", "log:u"]);
    expect(ids({ logs, awsCalls: [], scopeMode: "active-tab-only", activeTabId: "x" })).toEqual([]);
  });

  it("narrows by the trimmed, lower-cased search text", () => {
    const rows = mergeActivity({ logs: [], awsCalls: calls, search: "  GETCALLER " });
    expect(rows.map((r) => r.id)).toEqual(["aws:sts"]);
  });
});

describe("causes", () => {
  it.each([
    [
      "a dispatch-failure dump shows the user message",
      { message: "DispatchFailure(DispatchFailure { source: ConnectorError { kind: Timeout } })", userMessage: "Request timed out" },
      "Request timed out",
    ],
    ["the code prefixes a message without it", { message: "Rate exceeded", awsErrorCode: "ThrottlingException" }, "ThrottlingException: Rate exceeded"],
    [
      "an Exception word is cut at the full stop",
      { message: "service error: ResourceNotFoundException: Requested resource not found. Extra", awsErrorCode: "ResourceNotFoundException" },
      "ResourceNotFoundException: Requested resource not found",
    ],
    ["escaped line breaks give the first line", { message: "\\n  first line\\nsecond", userMessage: "" }, "first line"],
    ["the code alone when every text is noise", { message: "service error", userMessage: "dispatch failed", awsErrorCode: "Boom" }, "Boom"],
    ["nothing at all", { message: "", userMessage: "" }, null],
  ])("%s", (_name, error, expected) => {
    expect(callErrorCause(error)).toBe(expected);
  });

  it("of a log line is the AWS error type, else the error type, with the message", () => {
    const line = pageLine("l", 0, {}, { error: { error_type: "Service", aws_error_type: "ValidationException", message: "bad" } });
    expect(logCause(line)).toBe("ValidationException: bad");
    const plain = pageLine("l", 0, {}, { error: { error_type: "Service", message: "bad" } });
    expect(logCause(plain)).toBe("Service: bad");
  });
});

describe("filterTexts", () => {
  const s = (value: string) => ({ type: "string", value });
  it.each([
    ["equals", { operator: "equals", value: s("a") }, "x = a"],
    ["not_equals", { operator: "not_equals", value: s("a") }, "x != a"],
    ["less_than", { operator: "less_than", value: s("1") }, "x < 1"],
    ["greater_than", { operator: "greater_than", value: s("1") }, "x > 1"],
    ["less_than_equals", { operator: "less_than_equals", value: s("1") }, "x <= 1"],
    ["greater_than_equals", { operator: "greater_than_equals", value: s("1") }, "x >= 1"],
    ["between", { operator: "between", value: s("1"), value2: s("9") }, "x between 1 and 9"],
    ["in", { operator: "in", values: [s("a"), s("b")] }, "x in [a, b]"],
    ["contains", { operator: "contains", value: s("ab") }, "x contains ab"],
    ["begins_with", { operator: "begins_with", value: s("ab") }, "x begins_with ab"],
    ["exists", { operator: "exists" }, "x exists"],
    ["not_exists", { operator: "not_exists" }, "x not_exists"],
    ["size", { operator: "size", value: { type: "number", value: "3" } }, "size(x) = 3"],
  ])("%s", (_name, condition, expected) => {
    expect(filterTexts({ filterConditions: [{ attribute: " x ", enabled: true, ...condition }] })).toEqual([expected]);
  });

  it("leaves out disabled and incomplete rows, and falls back to the expression", () => {
    const rows = [
      { attribute: "a", operator: "equals", value: { type: "string", value: "1" }, enabled: false },
      { attribute: " ", operator: "exists", enabled: true },
      { attribute: "b", operator: "between", value: { type: "string", value: "1" }, enabled: true },
    ];
    expect(filterTexts({ filterConditions: rows })).toEqual([]);
    expect(filterTexts({ filterExpression: { expression: "#a = :v" } })).toEqual(["Filter: #a = :v"]);
  });
});

describe("describeActivity", () => {
  it("reads a failed STS call as its service and operation with its cause", () => {
    const call: AwsCallRecord = {
      callId: "c",
      service: "sts",
      operation: "GetCallerIdentity",
      phase: "failed",
      durationMs: 12,
      finishedAt: iso(0),
      error: { message: "no credentials", userMessage: "No credentials", awsErrorCode: null },
    };
    const [row] = mergeActivity({ logs: [], awsCalls: [call] });
    const d = describeActivity(row!, false);
    expect(d).toMatchObject({ tag: "AWS", headline: "STS.GetCallerIdentity", level: "error", cause: "no credentials" });
    expect(d.metadata).toEqual([{ key: "phase", value: "failed", strong: true }, { key: "time", label: "time", value: "12ms" }]);
  });

  it("reads a query line with its key condition, order and filters", () => {
    const params = {
      indexName: "byDate",
      pk: { type: "string", value: "u1" },
      sk: { type: "string", value: "2026" },
      skOperation: "begins_with",
      scanIndexForward: false,
      filterConditions: [{ attribute: "s", operator: "equals", value: { type: "string", value: "ok" }, enabled: true }],
    };
    const [row] = mergeActivity({ logs: [pageLine("q", 0, { operationType: "query" }, { params })], awsCalls: [] });
    const d = describeActivity(row!, false);
    expect(d.tag).toBe("QUERY");
    expect(d.headline).toBe("pk u1 · sk begins_with 2026");
    expect(d.metadata.map((m) => m.value)).toEqual(["byDate", "DESC", "s = ok", "10", "20", "5ms"]);

    // With the table's schema loaded, the keys of the index queried name the condition.
    const schema = {
      pk: { name: "pk", kind: "S" as const },
      sk: { name: "sk", kind: "S" as const },
      indexes: [{ name: "byDate", pk: { name: "user", kind: "S" as const }, sk: { name: "day", kind: "S" as const } }],
    };
    const named = describeActivity(row!, false, (arn) => (arn === TABLE ? schema : null));
    expect(named.headline).toBe("user u1 · day begins_with 2026");
    const [base] = mergeActivity({ logs: [pageLine("q2", 0, { operationType: "query" }, { params: { ...params, indexName: "base-table" } })], awsCalls: [] });
    expect(describeActivity(base!, false, () => schema).headline).toBe("pk u1 · sk begins_with 2026");
  });

  it("reads other lines by their operation type", () => {
    const line = pageLine("b", 0, { operationType: "batchWrite" }, { params: null });
    const [row] = mergeActivity({ logs: [line], awsCalls: [] });
    expect(describeActivity(row!, false)).toMatchObject({ tag: "BATCH WRITE", headline: "Table Orders" });
  });

  it("lists SQL statements with their outcome", () => {
    expect(
      statementLines([
        { commandTag: "INSERT 0 3", kind: "insert", state: "succeeded", rowsAffected: 3, commitStatus: "committed", elapsedMs: 1500 },
        { commandTag: null, kind: "select", state: "notRun", elapsedMs: 0 },
      ]),
    ).toEqual(["INSERT · 3 rows affected · committed · 1.5 s", "SELECT · not run"]);
  });
});

describe("export", () => {
  it("writes big integers as decimal strings and the error as its cause", () => {
    const call: AwsCallRecord = {
      callId: "c",
      service: "dynamodb",
      operation: "Scan",
      phase: "failed",
      finishedAt: iso(0),
      resultSummary: { count: new LosslessNumber("12345678901234567890"), small: new LosslessNumber("7") },
      error: { message: "DispatchFailure(x)", userMessage: "Request timed out", awsErrorCode: null, raw: "secret-ish dump" },
    };
    const text = activityExportText(mergeActivity({ logs: [], awsCalls: [call] }));
    expect(text).toContain('"count": "12345678901234567890"');
    expect(text).toContain('"small": 7');
    const [row] = JSON.parse(text);
    expect(row).toMatchObject({ id: "aws:c", kind: "awsCall", log: null, aggregate: null, children: [] });
    expect(row.awsCall.error).toEqual({
      message: "Request timed out",
      awsErrorCode: null,
      awsRequestId: null,
      httpStatus: null,
      sourceService: null,
      sourceOperation: null,
      failureKind: null,
    });
  });

  it("names the download after the instant in UTC with milliseconds", () => {
    expect(activityFileName(new Date(Date.UTC(2026, 11, 16, 10, 20, 30, 123)))).toBe(
      "corvabel-activity-2026-12-16T10:20:30.123Z.json",
    );
  });
});
