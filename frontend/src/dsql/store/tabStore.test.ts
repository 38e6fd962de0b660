import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { DsqlRunTargetRequest, DsqlSessionStatus, DsqlStatementResult } from "../../lib/ipc/types/dsql";
import { DsqlTabStore, JOB_POLL_MS } from "./tabStore";
import { TestBackend, resultSummary, runStatus, session, settle, statement } from "./testBackend";

const TAB = "dsql-c1-console-1";
const target: DsqlRunTargetRequest = { script: "select 1;", cursor: 0, selection: null, runAll: false, rowLimit: null };

function setUp(held: string[] = ["run_dsql_script"], answers: Record<string, (r: Record<string, unknown>) => unknown> = {}) {
  const backend = new TestBackend({ get_dsql_session_status: () => session(TAB, "idle"), ...answers }, held);
  const store = new DsqlTabStore(backend.ipc);
  return { backend, store, state: () => store.getTabState(TAB) };
}

// Starts a run and lets the back end answer it with `run`.
async function startRun(backend: TestBackend, store: DsqlTabStore, run: ReturnType<typeof runStatus>) {
  const started = store.run(TAB, "c1", target);
  await settle();
  backend.answer("run_dsql_script", run);
  await started;
}

const acked = (backend: TestBackend) => backend.requestsOf("ack_dsql_result").map((r) => r.resultId);

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("run updates", () => {
  it("never lets a late update of an abandoned run replace the newer run", async () => {
    const { backend, store, state } = setUp();
    const first = runStatus(TAB, "r1", "completed", { statements: [statement(0, { result: resultSummary("res-1") })] });
    await startRun(backend, store, first);
    expect(state().run?.runId).toBe("r1");

    const second = store.run(TAB, "c1", target);
    await settle();
    // r1's stored result is released as soon as r2 starts.
    expect(acked(backend)).toEqual(["res-1"]);
    backend.emitRun({ ...first, startedAt: "2025-03-01T11:00:00.000Z" });
    expect(state().run).toBeNull();
    backend.answer("run_dsql_script", runStatus(TAB, "r2", "running", { startedAt: "2025-03-01T10:05:00.000Z" }));
    await second;
    backend.emitRun({ ...first, state: "running", startedAt: "2025-03-01T12:00:00.000Z" });
    expect(state().run?.runId).toBe("r2");
  });

  it.each([
    ["a run that started earlier is ignored", "2025-03-01T09:59:59.000Z", "r1"],
    ["a run that started later replaces it", "2025-03-01T10:00:01.000Z", "r9"],
  ])("orders runs by startedAt: %s", async (_name, startedAt, shown) => {
    const { backend, store, state } = setUp();
    await startRun(backend, store, runStatus(TAB, "r1", "completed", { statements: [statement(0, { result: resultSummary("res-1") })] }));
    backend.emitRun(runStatus(TAB, "r9", "running", { startedAt }));
    expect(state().run?.runId).toBe(shown);
    if (shown === "r9") {
      expect(acked(backend)).toEqual(["res-1"]);
      // The replaced run is abandoned for good.
      backend.emitRun(runStatus(TAB, "r1", "completed", { startedAt: "2025-03-01T13:00:00.000Z" }));
      expect(state().run?.runId).toBe("r9");
    } else {
      expect(acked(backend)).toEqual([]);
    }
  });

  it("merges a partial update into the run it holds, and reads the whole run when it holds none", async () => {
    const whole = runStatus(TAB, "r2", "running", {
      startedAt: "2025-03-01T10:01:00.000Z",
      statements: [statement(0), statement(1, { state: "running" })],
    });
    const { backend, store, state } = setUp(["run_dsql_script"], { get_dsql_run_status: () => whole });
    const pending = { state: "pending" as const, commandTag: null };
    const started = store.run(TAB, "c1", target);
    await settle();
    const first = runStatus(TAB, "r1", "running", { statements: [statement(0, pending), statement(1, pending)] });
    backend.emitRun(first);
    backend.emitRun(runStatus(TAB, "r1", "running", { statements: [statement(0)] }), true);
    // The command's answer is the first status again: the merged one stays.
    backend.answer("run_dsql_script", first);
    await started;
    expect(state().run?.statements.map((s) => s.state)).toEqual(["succeeded", "pending"]);
    backend.emitRun(runStatus(TAB, "r1", "running", { statements: [statement(1, { state: "running" })] }), true);
    expect(state().run?.statements.map((s) => s.state)).toEqual(["succeeded", "running"]);

    backend.emitRun(runStatus(TAB, "r2", "running", { startedAt: "2025-03-01T10:01:00.000Z", statements: [] }), true);
    await settle();
    expect(backend.requestsOf("get_dsql_run_status")).toEqual([{ runId: "r2" }]);
    expect(state().run).toEqual(whole);
  });

  it("adds a running statement's later notices to those it holds", async () => {
    const { backend, store, state } = setUp();
    const notice = (message: string) => ({ severity: "NOTICE", message, detail: null, hint: null });
    const running = (over: Partial<DsqlStatementResult>) => runStatus(TAB, "r1", "running", { statements: [statement(0, { state: "running", ...over })] });
    await startRun(backend, store, running({ notices: [] }));
    backend.emitRun(running({ notices: [notice("1"), notice("2")] }), true);
    backend.emitRun(running({ notices: [notice("3")], noticesFrom: 2 }), true);
    expect(state().run?.statements[0]!.notices.map((n) => n.message)).toEqual(["1", "2", "3"]);
    // A list sent whole replaces what was held.
    backend.emitRun(running({ notices: [notice("x")] }), true);
    expect(state().run?.statements[0]!.notices.map((n) => n.message)).toEqual(["x"]);
    expect(state().run?.statements[0]).not.toHaveProperty("noticesFrom");
  });

  it("ignores a 'running' update for a run already finished", async () => {
    const { backend, store, state } = setUp();
    const started = store.run(TAB, "c1", target);
    await settle();
    backend.emitRun(runStatus(TAB, "r1", "completed", { statements: [statement(0)] }));
    backend.answer("run_dsql_script", runStatus(TAB, "r1", "running"));
    await started;
    expect(state().run?.state).toBe("completed");
    expect(state().starting).toBe(false);
  });

  it("refuses a second run while one starts or runs", async () => {
    const { backend, store } = setUp();
    const started = store.run(TAB, "c1", target);
    await store.run(TAB, "c1", target);
    await settle();
    backend.answer("run_dsql_script", runStatus(TAB, "r1", "running"));
    await started;
    await store.run(TAB, "c1", target);
    await store.runAgain(TAB);
    expect(backend.requestsOf("run_dsql_script")).toHaveLength(1);
  });

  it("shows why a run could not start", async () => {
    const { backend, store, state } = setUp();
    const started = store.run(TAB, "c1", target);
    await settle();
    backend.fail("run_dsql_script", "DSQL refused the token");
    await started;
    expect(state()).toMatchObject({ starting: false, runError: "DSQL refused the token", runRequest: target });
  });
});

describe("listeners", () => {
  const ddl = (extra: Partial<DsqlStatementResult>) => statement(0, { ...extra });
  it.each([
    ["a DDL statement by its class", ddl({ span: { ...statement(0).span, kind: "ddl" }, commandTag: "" }), true],
    ["CREATE INDEX ASYNC by its tag", ddl({ span: { ...statement(0).span, kind: "asyncIndex" }, commandTag: "CREATE INDEX" }), true],
    ["ALTER in lower case", ddl({ commandTag: "alter table" }), true],
    ["COMMENT", ddl({ commandTag: "COMMENT" }), true],
    ["a word that only begins with DROP", ddl({ commandTag: "DROPPED 1" }), false],
    ["a failed DDL statement", ddl({ commandTag: "CREATE TABLE", state: "failed" }), false],
    ["a query", ddl({}), false],
  ])("tells the schema listeners about %s", async (_name, stmt, told) => {
    const { backend, store } = setUp();
    const schemas: string[] = [];
    const rows: string[] = [];
    store.onSchemaChanged((id) => schemas.push(id));
    store.onTabRowsMayHaveChanged((id) => rows.push(id));
    await startRun(backend, store, runStatus(TAB, "r1", "running", { statements: [{ ...stmt, state: "running" }] }));
    expect([schemas, rows]).toEqual([[], []]);
    backend.emitRun(runStatus(TAB, "r1", "completed", { statements: [stmt] }));
    // Only once per run end, however often the end is reported.
    backend.emitRun(runStatus(TAB, "r1", "completed", { statements: [stmt] }));
    expect(schemas).toEqual(told ? ["c1"] : []);
    expect(rows).toEqual([TAB]);
    await settle();
    expect(backend.requestsOf("get_dsql_session_status")).toEqual([{ tabId: TAB }]);
  });

  it.each<[string, DsqlSessionStatus, DsqlSessionStatus, boolean]>([
    ["COMMIT ends the transaction", session(TAB, "inTransaction", { transactionStartedAt: "2025-03-01T10:00:00Z" }), session(TAB, "idle"), true],
    ["a failed transaction rolled back", session(TAB, "failedTransaction"), session(TAB, "idle"), true],
    ["a statement running inside a transaction ends it", session(TAB, "running", { transactionStartedAt: "2025-03-01T10:00:00Z" }), session(TAB, "closed"), true],
    ["a transaction goes on", session(TAB, "inTransaction"), session(TAB, "running", { transactionStartedAt: "2025-03-01T10:00:00Z" }), false],
    ["BEGIN opens one", session(TAB, "idle"), session(TAB, "inTransaction"), false],
  ])("tells the rows listeners when %s", async (_name, before, after, told) => {
    const { backend, store } = setUp([], { get_dsql_session_status: () => before });
    await store.attach(TAB, "c1");
    const rows: string[] = [];
    store.onTabRowsMayHaveChanged((id) => rows.push(id));
    backend.emitSession(after);
    expect(rows).toEqual(told ? [TAB] : []);
    expect(store.getTabState(TAB).session).toEqual(after);
  });
});

describe("attach", () => {
  it("shares one attempt between concurrent calls and opens a session only when none exists", async () => {
    const { backend, store, state } = setUp(["get_dsql_session_status", "open_dsql_session"]);
    const a = store.attach(TAB, "c1");
    const b = store.attach(TAB, "c1");
    await settle();
    backend.answer("get_dsql_session_status", null);
    await settle();
    backend.answer("open_dsql_session", session(TAB, "connecting"));
    await Promise.all([a, b]);
    expect(backend.requestsOf("get_dsql_session_status")).toHaveLength(1);
    expect(backend.requestsOf("open_dsql_session")).toEqual([{ tabId: TAB, connectionId: "c1" }]);
    expect(state().session?.state).toBe("connecting");
    await store.attach(TAB, "c1");
    expect(backend.requestsOf("get_dsql_session_status")).toHaveLength(1);
  });

  it("picks up the run a session has, and shows an open failure", async () => {
    const { backend, store, state } = setUp([], {
      get_dsql_session_status: () => session(TAB, "running", { runId: "r5" }),
      get_dsql_run_status: () => runStatus(TAB, "r5", "running"),
    });
    await store.attach(TAB, "c1");
    expect(state().run?.runId).toBe("r5");

    const failing = new DsqlTabStore(
      new TestBackend({
        get_dsql_session_status: () => null,
        open_dsql_session: () => {
          throw new Error("");
        },
      }).ipc,
    );
    await failing.attach(TAB, "c1");
    expect(failing.getTabState(TAB).runError).toBe("The session could not open.");
    void backend;
  });
});

describe("sorting", () => {
  const sortable = runStatus(TAB, "r1", "completed", { statements: [statement(0, { result: resultSummary("res-1") })] });
  const byId = [{ columnIndex: 0, descending: true, nullsFirst: false }];

  it("keeps only the newest sort of a statement and releases stale answers", async () => {
    const { backend, store, state } = setUp(["run_dsql_script", "sort_dsql_result"]);
    await startRun(backend, store, sortable);
    const first = store.sortResult(TAB, 0, byId);
    const second = store.sortResult(TAB, 0, [{ ...byId[0]!, descending: false }]);
    expect(state().sortingStatement).toBe(0);
    await settle();
    backend.answer("sort_dsql_result", resultSummary("sorted-2"), (r) => (r.sort as Array<{ descending: boolean }>)[0]!.descending === false);
    await second;
    backend.answer("sort_dsql_result", resultSummary("sorted-1"));
    await first;
    await settle();
    expect(state().sortedResults[0]?.summary.resultId).toBe("sorted-2");
    expect(state().sortingStatement).toBeNull();
    expect(acked(backend)).toEqual(["sorted-1"]);

    // A sort answered after a new run started is released, never shown.
    const late = store.sortResult(TAB, 0, byId);
    await settle();
    const next = store.run(TAB, "c1", target);
    await settle();
    backend.answer("sort_dsql_result", resultSummary("sorted-3"));
    await late;
    await settle();
    expect(acked(backend)).toEqual(["sorted-1", "res-1", "sorted-2", "sorted-3"]);
    expect(state().sortedResults).toEqual({});
    backend.answer("run_dsql_script", runStatus(TAB, "r2", "running"));
    await next;
  });

  it.each([
    ["an unsortable result", resultSummary("res-1", { sortable: false })],
    ["a statement without a result", null],
  ])("offers no sort for %s", async (_name, result) => {
    const { backend, store } = setUp();
    await startRun(backend, store, runStatus(TAB, "r1", "completed", { statements: [statement(0, { result })] }));
    await store.sortResult(TAB, 0, byId);
    expect(backend.requestsOf("sort_dsql_result")).toEqual([]);
  });

  it("keeps a sort failure under its statement and stops showing 'sorting'", async () => {
    const { backend, store, state } = setUp(["run_dsql_script", "sort_dsql_result"]);
    await startRun(backend, store, sortable);
    const sorting = store.sortResult(TAB, 0, byId);
    await settle();
    backend.fail("sort_dsql_result", "");
    await sorting;
    expect(state().sortErrors).toEqual({ 0: "The result could not be sorted." });
    expect(state().sortingStatement).toBeNull();
  });
});

describe("job polls", () => {
  const job = (state: string) => ({ jobId: "j1", objectName: "idx_a", state });

  it("polls every 2 seconds until the job reaches a terminal state", async () => {
    vi.useFakeTimers();
    const answers = ["processing", "failed-call", "processing", "completed"];
    const { backend, store, state } = setUp(["run_dsql_script"], {
      get_dsql_job_status: () => {
        const next = answers.shift();
        if (next === "failed-call") throw new Error("throttled");
        return job(next ?? "completed");
      },
    });
    const run = runStatus(TAB, "r1", "completed", { statements: [statement(0, { commandTag: "CREATE INDEX", job: job("submitted") as never })] });
    const started = store.run(TAB, "c1", target);
    await settle();
    backend.answer("run_dsql_script", run);
    await started;
    // Further reports of the same run add no second timer.
    backend.emitRun(run);
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(JOB_POLL_MS);
      await settle();
    }
    expect(backend.requestsOf("get_dsql_job_status")).toHaveLength(4);
    expect(backend.requestsOf("get_dsql_job_status")[0]).toEqual({ connectionId: "c1", jobId: "j1" });
    expect(state().jobs.j1?.state).toBe("completed");
    await vi.advanceTimersByTimeAsync(JOB_POLL_MS * 5);
    expect(backend.requestsOf("get_dsql_job_status")).toHaveLength(4);
  });

  it("stops polling when the run is replaced or the tab closes", async () => {
    vi.useFakeTimers();
    const { backend, store } = setUp(["run_dsql_script"], { get_dsql_job_status: () => job("processing") });
    const withJob = runStatus(TAB, "r1", "completed", { statements: [statement(0, { job: job("submitted") as never })] });
    const started = store.run(TAB, "c1", target);
    await settle();
    backend.answer("run_dsql_script", withJob);
    await started;
    backend.emitRun(runStatus(TAB, "r2", "running", { startedAt: "2025-03-01T10:01:00.000Z" }));
    await vi.advanceTimersByTimeAsync(JOB_POLL_MS * 3);
    expect(backend.requestsOf("get_dsql_job_status")).toHaveLength(0);

    backend.emitRun({ ...withJob, runId: "r3", startedAt: "2025-03-01T10:02:00.000Z" });
    await store.closeTab(TAB);
    await vi.advanceTimersByTimeAsync(JOB_POLL_MS * 3);
    expect(backend.requestsOf("get_dsql_job_status")).toHaveLength(0);
  });
});

describe("closing", () => {
  it("releases every result, closes the session and ignores answers that come after", async () => {
    const { backend, store } = setUp(["run_dsql_script", "sort_dsql_result"]);
    await startRun(backend, store, runStatus(TAB, "r1", "completed", { statements: [statement(0, { result: resultSummary("res-1") })] }));
    const sorting = store.sortResult(TAB, 0, [{ columnIndex: 0, descending: false, nullsFirst: false }]);
    await settle();
    await store.closeTab(TAB);
    expect(backend.requestsOf("close_dsql_session")).toEqual([{ tabId: TAB }]);
    backend.answer("sort_dsql_result", resultSummary("sorted-1"));
    await sorting;
    await settle();
    expect(acked(backend)).toEqual(["res-1", "sorted-1"]);
    backend.emitRun(runStatus(TAB, "r2", "running", { startedAt: "2025-03-01T11:00:00.000Z" }));
    expect(store.tabIds()).toEqual([]);
  });

  it("keeps a console's table under the cursor while attached, tells listeners only of changes, and forgets it on close", async () => {
    const { store, state } = setUp([]);
    const orders = { schema: "public", table: "orders" };
    store.publishCursorTables(TAB, orders, [orders]);
    expect(state().tableUnderCursor).toBeNull();
    await store.attach(TAB, "c1");
    const heard = vi.fn();
    store.subscribe(heard);
    store.publishCursorTables(TAB, orders, [orders]);
    store.publishCursorTables(TAB, { ...orders }, [{ ...orders }]);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(state()).toMatchObject({ tableUnderCursor: orders, statementTables: [orders] });
    await store.closeTab(TAB);
    expect(state().tableUnderCursor).toBeNull();
    store.publishCursorTables(TAB, orders, []);
    expect(store.tabIds()).toEqual([]);
  });

  it("acknowledges notices, clearing them locally when no status comes back", async () => {
    const { store, state } = setUp([], {
      get_dsql_session_status: () => session(TAB, "idle", { notices: [{ kind: "transactionRolledBack", message: "" }] }),
      ack_dsql_session_notices: () => null,
    });
    await store.attach(TAB, "c1");
    expect(state().session?.notices).toHaveLength(1);
    await store.acknowledgeNotices(TAB);
    expect(state().session?.notices).toEqual([]);
  });
});
