import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { abandonRunningQuery, runningQuery } from "../lib/tabs/runningQueries";
import { cancelTabQuery, runAthenaQuery, type AthenaRunCommands } from "./runQuery";
import { hideS3Paths } from "./s3Paths";
import type { AthenaQueryResult, AthenaQueryStatus } from "../lib/ipc/types/athena";

const context = {
  profileName: "dev",
  region: "eu-west-1",
  accountId: "111122223333",
  catalogName: "AwsDataCatalog",
  databaseName: "db",
  tableName: "events",
  tableId: "t1",
  workgroup: "primary",
  outputLocation: null,
  tabId: "athena-t1",
  flowId: "athena-query",
};

const result: AthenaQueryResult = {
  queryExecutionId: "q1",
  rowCount: 1,
  columns: ["a"],
  elapsedMs: 5,
  truncated: false,
  bytesScanned: 10,
  statementType: "DML",
  updateCount: null,
  outputLocationRedacted: "s3://bucket/...",
  arrowIpcPath: "/data/athena/q1.arrow",
};

function status(state: AthenaQueryStatus["state"], more: Partial<AthenaQueryStatus> = {}): AthenaQueryStatus {
  return {
    queryExecutionId: "q1",
    state,
    athenaState: state.toUpperCase(),
    stateChangeReason: null,
    elapsedMs: 0,
    bytesScanned: null,
    statementType: null,
    error: null,
    result: null,
    ...more,
  };
}

// A back end whose query answers `answer(elapsed)` at each poll.
function backend(answer: (elapsedMs: number) => AthenaQueryStatus | Error) {
  const polls: number[] = [];
  const cancels: unknown[] = [];
  const acks: unknown[] = [];
  let startedAt = 0;
  const commands: AthenaRunCommands = {
    startQuery: vi.fn(async () => {
      startedAt = Date.now();
      return { queryExecutionId: "q1" };
    }),
    getQueryStatus: vi.fn(async () => {
      const elapsed = Date.now() - startedAt;
      polls.push(elapsed);
      const answered = answer(elapsed);
      if (answered instanceof Error) throw answered;
      return answered;
    }),
    cancelQuery: vi.fn(async (request) => {
      cancels.push(request);
      return null;
    }),
    ackQueryResult: vi.fn(async (...args) => {
      acks.push(args);
      return null;
    }),
  };
  return { commands, polls, cancels, acks };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("an Athena run", () => {
  it("polls every second for 10 s, then every 2 s, until the result", async () => {
    const peer = backend((elapsed) => (elapsed >= 25_000 ? status("succeeded", { result }) : status(elapsed < 3000 ? "queued" : "running")));
    const run = runAthenaQuery(peer.commands, context, "SELECT 1", 100);
    await vi.advanceTimersByTimeAsync(30_000);
    await expect(run).resolves.toEqual(result);
    expect(peer.polls).toEqual([0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 12000, 14000, 16000, 18000, 20000, 22000, 24000, 26000]);
    expect(peer.commands.startQuery).toHaveBeenCalledWith({ ...context, sql: "SELECT 1", maxRows: 100 });
    expect(peer.commands.getQueryStatus).toHaveBeenLastCalledWith({
      profileName: "dev",
      region: "eu-west-1",
      queryExecutionId: "q1",
      maxRows: 100,
      tabId: "athena-t1",
      flowId: "athena-query",
    });
    expect(runningQuery("athena-t1")).toBeUndefined();
  });

  it("stops the query at Athena after 10 minutes and says so", async () => {
    const peer = backend(() => status("running"));
    const run = runAthenaQuery(peer.commands, context, "SELECT 1", 100);
    const outcome = expect(run).rejects.toThrow("Athena query timed out after 10 minutes.");
    await vi.advanceTimersByTimeAsync(601_000);
    await outcome;
    expect(peer.polls.at(-1)).toBeLessThan(600_000);
    expect(peer.cancels).toEqual([{ profileName: "dev", region: "eu-west-1", queryExecutionId: "q1", tabId: "athena-t1", flowId: "athena-query" }]);
    expect(runningQuery("athena-t1")).toBeUndefined();
  });

  it.each([
    [status("failed", { error: "Access denied to s3://results-bucket/a/b/c.csv, check it", stateChangeReason: "x" }), "Access denied to s3://results-bucket/..., check it"],
    [status("failed", { stateChangeReason: "Bad table at s3://b" }), "Bad table at s3://b/..."],
    [status("cancelled"), "Athena query cancelled."],
    [status("failed"), "Athena query failed."],
  ])("fails with the status's text %#", async (answer, message) => {
    const peer = backend(() => answer);
    await expect(runAthenaQuery(peer.commands, context, "SELECT 1", 100)).rejects.toThrow(message);
    expect(peer.cancels).toEqual([]);
  });

  it("stops the query when a status call fails, then fails with that failure", async () => {
    const peer = backend(() => new Error("network down near s3://x/y"));
    peer.commands.cancelQuery = vi.fn(async () => Promise.reject(new Error("also down")));
    await expect(runAthenaQuery(peer.commands, context, "SELECT 1", 100)).rejects.toThrow("network down near s3://x/...");
    expect(peer.commands.cancelQuery).toHaveBeenCalledTimes(1);
    expect(console.error).toHaveBeenCalledWith("Failed to stop Athena query after status polling failed", expect.any(Error));
  });

  it("ends at once when the start is refused", async () => {
    const peer = backend(() => status("running"));
    peer.commands.startQuery = vi.fn(async () => Promise.reject("AWS profile resolved to account 1, but table t belongs to account 2"));
    await expect(runAthenaQuery(peer.commands, context, "SELECT 1", 100)).rejects.toThrow("AWS profile resolved to account 1");
    expect(peer.polls).toEqual([]);
  });

  it("cancels the registered query; the poll then ends cancelled", async () => {
    let cancelled = false;
    const peer = backend(() => (cancelled ? status("cancelled") : status("running")));
    const run = runAthenaQuery(peer.commands, context, "SELECT 1", 100);
    const outcome = expect(run).rejects.toThrow("Athena query cancelled.");
    await vi.advanceTimersByTimeAsync(1500);
    await cancelTabQuery(peer.commands, "athena-t1");
    cancelled = true;
    await vi.advanceTimersByTimeAsync(2000);
    await outcome;
    expect(peer.cancels).toHaveLength(1);
  });

  it("releases a result that arrives after its tab closed", async () => {
    let closed = false;
    const peer = backend(() => (closed ? status("succeeded", { result }) : status("running")));
    const run = runAthenaQuery(peer.commands, context, "SELECT 1", 100);
    const outcome = expect(run).rejects.toThrow("Athena query cancelled.");
    await vi.advanceTimersByTimeAsync(500);
    expect(abandonRunningQuery("athena-t1")?.queryExecutionId).toBe("q1");
    closed = true;
    await vi.advanceTimersByTimeAsync(2000);
    await outcome;
    expect(peer.acks).toEqual([["q1", "/data/athena/q1.arrow"]]);
  });
});

it("stops a query whose tab closed while its start was out", async () => {
  const peer = backend(() => status("running"));
  let answer!: (value: { queryExecutionId: string }) => void;
  peer.commands.startQuery = vi.fn(() => new Promise<{ queryExecutionId: string }>((resolve) => (answer = resolve)));
  const run = runAthenaQuery(peer.commands, { ...context, tabId: "athena-t2" }, "SELECT 1", 100);
  const outcome = expect(run).rejects.toThrow("Athena query cancelled.");
  await vi.advanceTimersByTimeAsync(10);
  expect(abandonRunningQuery("athena-t2")).toBeUndefined();
  answer({ queryExecutionId: "q9" });
  await outcome;
  expect(peer.polls).toEqual([]);
  expect(peer.cancels).toEqual([{ profileName: "dev", region: "eu-west-1", queryExecutionId: "q9", tabId: "athena-t2", flowId: "athena-query" }]);
  expect(runningQuery("athena-t2")).toBeUndefined();
});

describe("S3 path hiding", () => {
  it.each([
    ["s3://bucket/key/part-0.csv", "s3://bucket/..."],
    ["at 's3://b/k' and (s3://c/d/e) {s3://e/f}; s3://g", "at 's3://b/...' and (s3://c/...) {s3://e/...}; s3://g/..."],
    ["[s3://b/k],S3://B/x y", "[s3://b/...],s3://B/... y"],
    ["no uri here", "no uri here"],
  ])("%s", (text, shown) => {
    expect(hideS3Paths(text)).toBe(shown);
  });
});
