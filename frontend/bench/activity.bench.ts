// Activity list benchmark (not a test): 500 kept AWS calls and 10,000 log
// lines; the time of one merge after a new event arrives (median of 100
// events), which must stay well under a frame (16.7 ms).
//   npx vitest bench --run --project unit bench/activity.bench.ts
import { afterAll, bench, describe } from "vitest";

import { pruneRecords, upsertRecord } from "../src/activity/ledger";
import { addLogLine, receiveLogLine } from "../src/activity/logs";
import { mergeActivity } from "../src/activity/merge";
import type { AwsCallRecord, GroupFilter, LogLine } from "../src/activity/types";

const TABLES = Array.from({ length: 20 }, (_, i) => `arn:aws:dynamodb:us-east-1:000000000000:table/t${i}`);
const BASE = Date.parse("2026-12-16T10:00:00Z");

let calls: AwsCallRecord[] = [];
for (let i = 0; i < 600; i++) {
  const at = new Date(BASE + i * 700).toISOString();
  calls.push({
    callId: `call-${i}`,
    parentId: `read-${Math.floor(i / 3)}`,
    tabId: TABLES[i % TABLES.length],
    service: "dynamodb",
    operation: i % 2 ? "Query" : "Scan",
    phase: "succeeded",
    resource: TABLES[i % TABLES.length],
    startedAt: at,
    finishedAt: at,
    durationMs: 12,
    resultSummary: { requestId: `R${i}`, count: 25 },
  });
}
calls = pruneRecords(calls);

let logs: LogLine[] = [];
for (let i = 0; i < 10_000; i++) {
  const t = BASE + i * 50;
  const line = receiveLogLine(
    {
      timestamp: { secs_since_epoch: Math.floor(t / 1000), nanos_since_epoch: (t % 1000) * 1_000_000 },
      level: i % 97 === 0 ? "error" : "info",
      group: { type: "table", arn: TABLES[i % TABLES.length] },
      operationType: i % 2 ? "query" : "scan",
      details: {
        type: "tableOperation",
        itemsCount: 25,
        scannedCount: 50,
        params: { indexName: "base-table", pk: { type: "string", value: `user-${i}` }, filterConditions: [] },
      },
      durationMs: 10,
      requestId: i < 600 ? `R${i}` : "",
    },
    t,
    `log-${i}`,
  )!;
  logs = addLogLine(logs, line);
}

const types = ["query", "scan", "update", "delete", "put", "batchWrite", "sqlQuery"];
const filters: GroupFilter[] = [{ type: "table", arn: TABLES[0]! }];
// Wall time, and the CPU time of this process (what the merge costs when
// the machine is busy with other work).
const timesAll: number[] = [];
const timesTab: number[] = [];
const cpuAll: number[] = [];
let next = 0;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? 0;
}

afterAll(() => {
  console.log(
    `merge after one new event over ${logs.length} lines and ${calls.length} calls: ` +
      `median ${median(timesAll).toFixed(2)} ms unfiltered (CPU ${median(cpuAll).toFixed(2)} ms), ` +
      `${median(timesTab).toFixed(2)} ms for one table tab ` +
      `(${timesAll.length} events)`,
  );
});

describe("activity", () => {
  bench(
    "new event, then merge",
    () => {
      const i = next++;
      const t = BASE + 600_000 + i * 100;
      if (i % 2 === 0) {
        logs = addLogLine(logs, receiveLogLine({ timestamp: { secs_since_epoch: Math.floor(t / 1000), nanos_since_epoch: 0 }, level: "info", group: { type: "table", arn: TABLES[0] }, operationType: "scan", details: { type: "tableOperation", params: {} }, durationMs: 3, requestId: "" }, t, `new-${i}`)!);
      } else {
        calls = upsertRecord(calls, { callId: `new-${i}`, service: "sts", operation: "GetCallerIdentity", phase: "succeeded", startedAt: new Date(t).toISOString(), finishedAt: new Date(t).toISOString(), tabId: TABLES[0] });
      }
      const cpu = process.cpuUsage();
      let start = performance.now();
      mergeActivity({ logs, awsCalls: calls, operationTypes: types });
      timesAll.push(performance.now() - start);
      const used = process.cpuUsage(cpu);
      cpuAll.push((used.user + used.system) / 1000);
      start = performance.now();
      mergeActivity({ logs, awsCalls: calls, groupFilters: filters, operationTypes: types, activeTabId: TABLES[0] });
      timesTab.push(performance.now() - start);
    },
    { iterations: 100, time: 0, warmupIterations: 5 },
  );
});
