import { describe, expect, it } from "vitest";

import { clearRecords, pruneRecords, upsertRecord } from "./ledger";
import { addLogLine, clearLogLines, receiveLogLine } from "./logs";
import type { AwsCallRecord, LogLine } from "./types";

const BASE = Date.parse("2026-12-16T10:00:00.000Z");
const at = (s: number) => new Date(BASE + s * 1000).toISOString();

function call(id: string, second: number, fields: Partial<AwsCallRecord> = {}): AwsCallRecord {
  return { callId: id, phase: "succeeded", startedAt: at(second), finishedAt: at(second), service: "dynamodb", operation: "Scan", ...fields };
}

function calls(count: number, fields: Partial<AwsCallRecord>, prefix: string, offset = 0): AwsCallRecord[] {
  return Array.from({ length: count }, (_, i) => call(`${prefix}${i}`, offset + i, fields));
}

describe("pruneRecords", () => {
  it("keeps the newest 200 of 600 finished calls of one tab", () => {
    const kept = pruneRecords(calls(600, { tabId: "t1" }, "c"));
    expect(kept).toHaveLength(200);
    expect(kept[0]!.callId).toBe("c599");
    expect(kept[199]!.callId).toBe("c400");
  });

  it("keeps 500 of 300 calls in each of three tabs, the newest, at most 200 per tab", () => {
    // Interleaved in time: tab k's call i is at second 3i + k.
    const all = ["a", "b", "c"].flatMap((tab, k) =>
      Array.from({ length: 300 }, (_, i) => call(`${tab}${i}`, 3 * i + k, { tabId: tab })),
    );
    const kept = pruneRecords(all);
    expect(kept).toHaveLength(500);
    for (const tab of ["a", "b", "c"]) expect(kept.filter((r) => r.tabId === tab).length).toBeLessThanOrEqual(200);
    // The newest 200 of each tab are the 600 newest; the first 500 of them stay.
    const times = kept.map((r) => Date.parse(r.finishedAt!));
    expect(times).toEqual([...times].sort((x, y) => y - x));
  });

  it("limits a flow like a tab", () => {
    expect(pruneRecords(calls(250, { flowId: "f" }, "f"))).toHaveLength(200);
  });

  it("keeps an active call older than 500 finished ones", () => {
    const old = call("active", -100, { phase: "running", finishedAt: null });
    const kept = pruneRecords([old, ...calls(500, {}, "n")]);
    expect(kept).toHaveLength(500);
    expect(kept.some((r) => r.callId === "active")).toBe(true);
    expect(kept.filter((r) => r.callId !== "active").map((r) => r.callId)).not.toContain("n0");
  });
});

describe("upsertRecord", () => {
  it("merges a later event's fields over the call's and keeps one record", () => {
    let records = upsertRecord([], call("x", 1, { phase: "running", finishedAt: null, tabId: "t" }));
    records = upsertRecord(records, { callId: "x", phase: "failed", finishedAt: at(2), error: { message: "boom" } });
    expect(records).toHaveLength(1);
    expect(records[0]).toMatchObject({ callId: "x", phase: "failed", tabId: "t", error: { message: "boom" } });
  });
});

describe("clearRecords", () => {
  const records = [
    call("settings-done", 1, { tabId: "settings:table-discovery" }),
    call("settings-running", 2, { tabId: "settings:table-discovery", phase: "running" }),
    call("table-done", 3, { tabId: "arn:t" }),
    call("untabbed-of-table", 4, { resource: "arn:t" }),
    call("untabbed-other", 5, { resource: "arn:u" }),
    call("flow-done", 6, { flowId: "f1", tabId: "arn:t" }),
  ];
  const ids = (list: AwsCallRecord[]) => list.map((r) => r.callId).sort();

  it.each([
    ["no scope keeps only active calls", undefined, ["settings-running"]],
    ["an empty scope is no scope", { tabId: null }, ["settings-running"]],
    [
      "the settings tab removes only its finished calls",
      { tabId: "settings:table-discovery" },
      ["flow-done", "settings-running", "table-done", "untabbed-of-table", "untabbed-other"],
    ],
    [
      "tab and resource also remove untabbed calls of the table",
      { tabId: "arn:t", resource: "arn:t" },
      ["settings-done", "settings-running", "untabbed-other"],
    ],
    [
      "tab and flow must both match",
      { tabId: "arn:t", flowId: "f1" },
      ["settings-done", "settings-running", "table-done", "untabbed-of-table", "untabbed-other"],
    ],
  ])("%s", (_name, scope, expected) => {
    expect(ids(clearRecords(records, scope))).toEqual([...expected].sort());
  });
});

describe("log lines", () => {
  it("gives each line an id and its arrival time when it has no timestamp", () => {
    const now = Date.parse("2026-12-16T10:20:30.123Z");
    const line = receiveLogLine({ level: "info", group: { type: "system" }, operationType: "appStart", details: { type: "systemOperation" } }, now, "id-1")!;
    expect(line.id).toBe("id-1");
    expect(line.timestamp).toEqual({ secs_since_epoch: Math.floor(now / 1000), nanos_since_epoch: 123_000_000 });
    expect(receiveLogLine("text")).toBeNull();
  });

  it("keeps the newest lines up to the cap", () => {
    let logs: LogLine[] = [];
    for (let i = 0; i < 5; i++) logs = addLogLine(logs, receiveLogLine({ operationType: `op${i}` }, 0, `l${i}`)!, 3);
    expect(logs.map((l) => l.id)).toEqual(["l4", "l3", "l2"]);
  });

  it("clears a table's or a source's lines, or all", () => {
    const table = receiveLogLine({ group: { type: "table", arn: "arn:t" } }, 0, "t")!;
    const other = receiveLogLine({ group: { type: "table", arn: "arn:u" } }, 0, "u")!;
    const sql = receiveLogLine({ group: { type: "sql", sourceType: "athena", sourceId: "s1" } }, 0, "s")!;
    const logs = [table, other, sql];
    expect(clearLogLines(logs, { type: "table", arn: "arn:t" }).map((l) => l.id)).toEqual(["u", "s"]);
    expect(clearLogLines(logs, { type: "sql", sourceType: "athena", sourceId: "s1" }).map((l) => l.id)).toEqual(["t", "u"]);
    expect(clearLogLines(logs)).toEqual([]);
  });
});
