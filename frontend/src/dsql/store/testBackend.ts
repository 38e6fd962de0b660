import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, err, ok } from "../../lib/ipc/fakeTransport";
import type { DsqlRunStatus, DsqlSessionStatus, DsqlStatementResult } from "../../lib/ipc/types/dsql";

interface Waiting {
  name: string;
  request: Record<string, unknown>;
  settle: (reply: string) => void;
}

// A scripted back end for the DSQL screens' tests: commands answer at once
// from `answers`, or wait in `waiting` until the test answers them, so a
// test can order replies and events as a slow back end would.
export class TestBackend {
  readonly transport = new FakeTransport();
  readonly ipc = new IpcClient(this.transport);
  readonly waiting: Waiting[] = [];
  readonly sent: Array<{ name: string; request: Record<string, unknown> }> = [];

  constructor(answers: Record<string, (request: Record<string, unknown>) => unknown>, held: string[] = []) {
    const names = new Set([...Object.keys(answers), ...held, ...ALL_DSQL]);
    for (const name of names) {
      this.transport.on(name, (args) => {
        const request = ((args as { request?: Record<string, unknown> }).request ?? {}) as Record<string, unknown>;
        this.sent.push({ name, request });
        if (held.includes(name)) {
          return new Promise<string>((resolve) => this.waiting.push({ name, request, settle: resolve }));
        }
        const answer = answers[name];
        if (!answer) return ok("null");
        try {
          return ok(JSON.stringify(answer(request) ?? null));
        } catch (error) {
          return err(JSON.stringify(error instanceof Error ? error.message : error));
        }
      });
    }
  }

  // Answers the oldest waiting call of `name` (or the one `pick` chooses).
  answer(name: string, value: unknown, pick?: (request: Record<string, unknown>) => boolean): Record<string, unknown> {
    const at = this.waiting.findIndex((w) => w.name === name && (!pick || pick(w.request)));
    if (at < 0) throw new Error(`no waiting ${name}`);
    const [call] = this.waiting.splice(at, 1);
    call!.settle(ok(JSON.stringify(value ?? null)));
    return call!.request;
  }

  fail(name: string, message: string): void {
    const at = this.waiting.findIndex((w) => w.name === name);
    if (at < 0) throw new Error(`no waiting ${name}`);
    const [call] = this.waiting.splice(at, 1);
    call!.settle(err(JSON.stringify(message)));
  }

  emitRun(run: DsqlRunStatus, partial = false): void {
    this.transport.emit("dsql_run_updated", JSON.stringify({ run, partial }));
  }

  emitSession(session: DsqlSessionStatus): void {
    this.transport.emit("dsql_session_updated", JSON.stringify({ session }));
  }

  requestsOf(name: string): Array<Record<string, unknown>> {
    return this.sent.filter((s) => s.name === name).map((s) => s.request);
  }
}

const ALL_DSQL = [
  "open_dsql_session",
  "get_dsql_session_status",
  "ack_dsql_session_notices",
  "close_dsql_session",
  "run_dsql_script",
  "get_dsql_run_status",
  "get_dsql_run_target",
  "cancel_dsql_run",
  "read_dsql_result_window",
  "sort_dsql_result",
  "export_dsql_result",
  "ack_dsql_result",
  "get_dsql_job_status",
];

// Lets every answer already given reach the store (replies pass a few
// promise hops on their way).
export async function settle(): Promise<void> {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

export function session(tabId: string, state: DsqlSessionStatus["state"], extra: Partial<DsqlSessionStatus> = {}): DsqlSessionStatus {
  return { tabId, connectionId: "c1", state, notices: [], ...extra };
}

export function statement(index: number, extra: Partial<DsqlStatementResult> = {}): DsqlStatementResult {
  return {
    span: { index, kind: "select", range: { start: 0, end: 8 }, startLine: 1, endLine: 1 },
    state: "succeeded",
    commandTag: "SELECT 1",
    notices: [],
    ...extra,
  };
}

export function runStatus(tabId: string, runId: string, state: DsqlRunStatus["state"], extra: Partial<DsqlRunStatus> = {}): DsqlRunStatus {
  return { tabId, runId, state, startedAt: "2025-03-01T10:00:00.000Z", statements: [], ...extra };
}

export function resultSummary(resultId: string, extra: Partial<NonNullable<DsqlStatementResult["result"]>> = {}) {
  return {
    resultId,
    columns: [{ name: "id", typeName: "int4", annotation: null }],
    rowCount: 3,
    complete: true,
    sortable: true,
    ...extra,
  };
}
