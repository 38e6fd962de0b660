import type { IpcClient, UnlistenFn } from "../../lib/ipc/client";
import { commandErrorMessage } from "../../lib/ipc/errors";
import { dsqlRunCommands, type DsqlRunCommands } from "../commands";
import { transactionOpen } from "../session/sessionBar";
import {
  isTerminalJob,
  type DsqlJobStatus,
  type DsqlResultSummary,
  type DsqlRunStatus,
  type DsqlStatementResult,
  type DsqlRunTargetRequest,
  type DsqlSessionStatus,
  type DsqlSortKey,
} from "../../lib/ipc/types/dsql";

// A relation of the connection's catalogue.
export interface DsqlTableRef {
  schema: string;
  table: string;
}

// What the front end mirrors of one DSQL tab: its server-side session, its
// current script run and what it derived from that run (sorted copies, job
// statuses). Every change replaces the tab's object, so a screen can compare
// by identity.
export interface DsqlTabState {
  connectionId: string | null;
  session: DsqlSessionStatus | null;
  run: DsqlRunStatus | null;
  starting: boolean;
  runRequest: DsqlRunTargetRequest | null;
  runError: string | null;
  cancelling: boolean;
  selectedResult: string | null;
  sortedResults: Record<number, { summary: DsqlResultSummary; sort: DsqlSortKey[] }>;
  sortErrors: Record<number, string>;
  sortingStatement: number | null;
  jobs: Record<string, DsqlJobStatus>;
  // What a console's text is about, for the Schema panel and completions:
  // the table under the cursor and the tables of the statement that would run.
  tableUnderCursor: DsqlTableRef | null;
  statementTables: DsqlTableRef[];
}

export const INITIAL_TAB_STATE: DsqlTabState = Object.freeze({
  connectionId: null,
  session: null,
  run: null,
  starting: false,
  runRequest: null,
  runError: null,
  cancelling: false,
  selectedResult: null,
  sortedResults: {},
  sortErrors: {},
  sortingStatement: null,
  jobs: {},
  tableUnderCursor: null,
  statementTables: [],
}) as DsqlTabState;

export const JOB_POLL_MS = 2000;

// The DSQL tab store's timers: the page's own, or a test's.
export interface StoreTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const pageTimers: StoreTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const DDL_TAG = /^\s*(CREATE|ALTER|DROP|COMMENT)\b/i;

// A statement that may have changed the catalogue: a DDL statement by its
// class, or by the command word of its tag.
export function isDdlStatement(statement: DsqlRunStatus["statements"][number]): boolean {
  return statement.span.kind === "ddl" || DDL_TAG.test(statement.commandTag ?? "");
}

// Whether run `next` started before run `current`; times the page cannot read
// are compared as texts (both RFC 3339 in UTC).
function startedEarlier(next: DsqlRunStatus, current: DsqlRunStatus): boolean {
  const a = Date.parse(next.startedAt);
  const b = Date.parse(current.startedAt);
  if (Number.isNaN(a) || Number.isNaN(b) || a === b) return next.startedAt < current.startedAt;
  return a < b;
}

function without<V>(record: Record<number, V>, key: number): Record<number, V> {
  if (!(key in record)) return record;
  const copy = { ...record };
  delete copy[key];
  return copy;
}

// A statement of a partial update whose "notices" start at `noticesFrom`:
// the notices before it are those the window already holds.
function withHeldNotices(statement: DsqlStatementResult, held: DsqlStatementResult | undefined): DsqlStatementResult {
  const from = statement.noticesFrom;
  if (from === undefined || from === null) return statement;
  const { noticesFrom: _from, ...rest } = statement;
  return { ...rest, notices: [...(held?.notices ?? []).slice(0, from), ...statement.notices] };
}

type Listener = () => void;
type IdListener = (id: string) => void;

// The process-wide store of DSQL tabs. The front end is single-threaded: the
// ordering problems it guards against are late and out-of-order answers and
// events, settled by abandoned run ids, start times, a sequence number per
// sort and one current timer per job poll.
export class DsqlTabStore {
  private readonly commands: DsqlRunCommands;
  private readonly tabs = new Map<string, DsqlTabState>();
  private readonly abandonedRuns = new Set<string>();
  // tab id → job id → the current timer's token
  private readonly jobTimers = new Map<string, Map<string, { handle: unknown }>>();
  private readonly attaches = new Map<string, Promise<void>>();
  private readonly sortSequence = new Map<string, number>();
  private sortCounter = 0;
  private readonly listeners = new Set<Listener>();
  private readonly schemaListeners = new Set<IdListener>();
  private readonly rowsListeners = new Set<IdListener>();
  private events: Promise<void> | null = null;
  private unlisteners: UnlistenFn[] = [];
  private disposed = false;

  constructor(
    private readonly ipc: IpcClient,
    private readonly timers: StoreTimers = pageTimers,
  ) {
    this.commands = dsqlRunCommands(ipc);
  }

  getTabState(tabId: string): DsqlTabState {
    return this.tabs.get(tabId) ?? INITIAL_TAB_STATE;
  }

  tabIds(): string[] {
    return [...this.tabs.keys()];
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  onSchemaChanged(listener: IdListener): () => void {
    this.schemaListeners.add(listener);
    return () => {
      this.schemaListeners.delete(listener);
    };
  }

  onTabRowsMayHaveChanged(listener: IdListener): () => void {
    this.rowsListeners.add(listener);
    return () => {
      this.rowsListeners.delete(listener);
    };
  }

  // Ensures the tab has a session; concurrent calls for one tab share one attempt.
  attach(tabId: string, connectionId: string): Promise<void> {
    this.ensureEvents();
    const pending = this.attaches.get(tabId);
    if (pending) return pending;
    const attempt = this.attachNow(tabId, connectionId).finally(() => {
      if (this.attaches.get(tabId) === attempt) this.attaches.delete(tabId);
    });
    this.attaches.set(tabId, attempt);
    return attempt;
  }

  private async attachNow(tabId: string, connectionId: string): Promise<void> {
    const existing = this.tabs.get(tabId);
    if (!existing) this.setTab(tabId, { ...INITIAL_TAB_STATE, connectionId });
    else if (existing.session) return;
    else if (existing.connectionId === null) this.patch(tabId, { connectionId });
    try {
      let status = await this.commands.getSessionStatus({ tabId });
      if (!this.tabs.has(tabId)) return;
      if (status === null) status = await this.commands.openSession({ tabId, connectionId });
      if (!this.tabs.has(tabId)) return;
      this.applySession(status);
      const runId = status.runId;
      if (runId && runId !== this.tabs.get(tabId)?.run?.runId) {
        const run = await this.commands.getRunStatus({ runId });
        if (run) this.applyRun(run);
      }
    } catch (error) {
      if (this.tabs.has(tabId)) this.patch(tabId, { runError: commandErrorMessage(error, "The session could not open.") });
    }
  }

  // Starts a run; refused while one starts or runs.
  async run(tabId: string, connectionId: string, target: DsqlRunTargetRequest): Promise<void> {
    const state = this.getTabState(tabId);
    if (state.starting || state.run?.state === "running") return;
    this.ensureEvents();
    this.releaseResults(tabId);
    if (state.run) this.abandonedRuns.add(state.run.runId);
    this.stopJobTimers(tabId);
    this.setTab(tabId, {
      ...state,
      connectionId,
      run: null,
      starting: true,
      runRequest: target,
      runError: null,
      selectedResult: null,
      sortedResults: {},
      sortErrors: {},
      sortingStatement: null,
      jobs: {},
    });
    try {
      const answer = await this.commands.runScript({ tabId, connectionId, target });
      if (!this.tabs.has(tabId)) return;
      this.patch(tabId, { starting: false });
      // The same first status came as an event before this answer, and
      // later updates may already have been merged into it.
      if (this.tabs.get(tabId)?.run?.runId !== answer.runId) this.applyRun(answer);
    } catch (error) {
      if (this.tabs.has(tabId)) this.patch(tabId, { starting: false, runError: commandErrorMessage(error, "The run could not start.") });
    }
  }

  runAgain(tabId: string): Promise<void> {
    const state = this.tabs.get(tabId);
    if (!state?.runRequest || !state.connectionId) return Promise.resolve();
    return this.run(tabId, state.connectionId, state.runRequest);
  }

  // The back end asks the server to stop the statement, and closes the
  // session only when it does not stop in time.
  async cancel(tabId: string): Promise<void> {
    const state = this.tabs.get(tabId);
    if (!state || state.cancelling) return;
    this.patch(tabId, { cancelling: true, runError: null });
    try {
      const status = await this.commands.cancelRun({ tabId });
      if (!this.tabs.has(tabId)) return;
      this.patch(tabId, { cancelling: false });
      if (status) this.applySession(status);
    } catch (error) {
      if (this.tabs.has(tabId)) {
        this.patch(tabId, { cancelling: false, runError: commandErrorMessage(error, "The statement could not be cancelled.") });
      }
    }
  }

  async acknowledgeNotices(tabId: string): Promise<void> {
    try {
      const status = await this.commands.acknowledgeSessionNotices({ tabId });
      const state = this.tabs.get(tabId);
      if (!state) return;
      if (status) this.applySession(status);
      else if (state.session) this.patch(tabId, { session: { ...state.session, notices: [] } });
    } catch (error) {
      console.error("Failed to acknowledge DSQL session notices", error);
    }
  }

  selectResult(tabId: string, key: string | null): void {
    if (this.tabs.has(tabId)) this.patch(tabId, { selectedResult: key });
  }

  // Sorts a statement's stored result into a new stored copy; only the
  // newest request of a statement in the tab's current run is kept.
  async sortResult(tabId: string, statementIndex: number, sort: DsqlSortKey[]): Promise<void> {
    const state = this.tabs.get(tabId);
    const run = state?.run;
    const result = run?.statements.find((s) => s.span.index === statementIndex)?.result;
    if (!state || !run || !result?.sortable) return;
    const key = `${tabId}\u0000${statementIndex}`;
    const sequence = ++this.sortCounter;
    this.sortSequence.set(key, sequence);
    this.patch(tabId, { sortingStatement: statementIndex, sortErrors: without(state.sortErrors, statementIndex) });
    const current = () => {
      const now = this.tabs.get(tabId);
      return now && this.sortSequence.get(key) === sequence && now.run?.runId === run.runId ? now : null;
    };
    try {
      const summary = await this.commands.sortResult({ resultId: result.resultId, sort });
      const now = current();
      if (!now) {
        this.release(summary.resultId);
        return;
      }
      const previous = now.sortedResults[statementIndex];
      if (previous) this.release(previous.summary.resultId);
      this.patch(tabId, {
        sortedResults: { ...now.sortedResults, [statementIndex]: { summary, sort } },
        sortingStatement: now.sortingStatement === statementIndex ? null : now.sortingStatement,
      });
    } catch (error) {
      const now = current();
      if (!now) return;
      // A failed sort must not leave the statement showing "sorting…".
      this.patch(tabId, {
        sortErrors: { ...now.sortErrors, [statementIndex]: commandErrorMessage(error, "The result could not be sorted.") },
        sortingStatement: now.sortingStatement === statementIndex ? null : now.sortingStatement,
      });
    }
  }

  clearSort(tabId: string, statementIndex: number): void {
    const state = this.tabs.get(tabId);
    if (!state) return;
    // A sort still in flight for this statement no longer counts.
    this.sortSequence.set(`${tabId}\u0000${statementIndex}`, ++this.sortCounter);
    const sorted = state.sortedResults[statementIndex];
    if (sorted) this.release(sorted.summary.resultId);
    this.patch(tabId, {
      sortedResults: without(state.sortedResults, statementIndex),
      sortingStatement: state.sortingStatement === statementIndex ? null : state.sortingStatement,
    });
  }

  // A console's table under the cursor and its statement's tables; only an
  // attached tab keeps them, and closing it forgets them.
  publishCursorTables(tabId: string, underCursor: DsqlTableRef | null, tables: DsqlTableRef[]): void {
    const state = this.tabs.get(tabId);
    if (!state) return;
    const key = (t: DsqlTableRef | null) => (t ? `${t.schema}\u0000${t.table}` : "");
    const same =
      key(state.tableUnderCursor) === key(underCursor) &&
      state.statementTables.length === tables.length &&
      state.statementTables.every((t, i) => key(t) === key(tables[i]!));
    if (!same) this.patch(tabId, { tableUnderCursor: underCursor, statementTables: tables });
  }

  async closeTab(tabId: string): Promise<void> {
    this.releaseResults(tabId);
    this.stopJobTimers(tabId);
    this.forgetSorts(tabId);
    this.attaches.delete(tabId);
    const had = this.tabs.delete(tabId);
    if (had) this.notify();
    try {
      await this.commands.closeSession({ tabId });
    } catch (error) {
      console.error("Failed to close DSQL session", error);
    }
  }

  dispose(): void {
    this.disposed = true;
    for (const tabId of [...this.jobTimers.keys()]) this.stopJobTimers(tabId);
    for (const unlisten of this.unlisteners) unlisten();
    this.unlisteners = [];
    this.tabs.clear();
    this.attaches.clear();
    this.sortSequence.clear();
    this.abandonedRuns.clear();
    this.listeners.clear();
    this.schemaListeners.clear();
    this.rowsListeners.clear();
  }

  // A paced update: the run's header with only the statements that changed,
  // merged into the run held; without that run the whole status is read.
  applyRunChanges(changes: DsqlRunStatus): void {
    if (this.abandonedRuns.has(changes.runId)) return;
    const held = this.tabs.get(changes.tabId)?.run;
    if (!held || held.runId !== changes.runId) {
      this.commands
        .getRunStatus({ runId: changes.runId })
        .then((run) => {
          if (run) this.applyRun(run);
        })
        .catch((error: unknown) => console.error("Failed to read the DSQL run status", error));
      return;
    }
    const statements = [...held.statements];
    for (const statement of changes.statements) statements[statement.span.index] = withHeldNotices(statement, held.statements[statement.span.index]);
    this.applyRun({ ...changes, statements });
  }

  // A run's status, from an event or a command's answer.
  applyRun(run: DsqlRunStatus): void {
    if (this.abandonedRuns.has(run.runId)) return;
    const tabId = run.tabId;
    const state = this.tabs.get(tabId);
    if (!state) return;
    const previous = state.run;
    let base = state;
    if (previous && previous.runId === run.runId) {
      if (run.state === "running" && previous.state !== "running") return;
    } else if (previous) {
      if (startedEarlier(run, previous)) return;
      this.abandonedRuns.add(previous.runId);
      this.releaseResults(tabId);
      this.stopJobTimers(tabId);
      this.forgetSorts(tabId);
      base = { ...state, sortedResults: {}, sortErrors: {}, sortingStatement: null, jobs: {}, selectedResult: null };
    }
    const jobs = { ...base.jobs };
    for (const statement of run.statements) {
      const job = statement.job;
      if (!job) continue;
      const stored = jobs[job.jobId];
      if (!stored || (!isTerminalJob(stored) && isTerminalJob(job))) jobs[job.jobId] = job;
    }
    this.setTab(tabId, { ...base, run, jobs });
    for (const job of Object.values(jobs)) if (!isTerminalJob(job)) this.scheduleJobPoll(tabId, job.jobId);

    const ended = run.state !== "running" && (!previous || previous.state === "running" || previous.runId !== run.runId);
    if (!ended) return;
    this.commands
      .getSessionStatus({ tabId })
      .then((status) => {
        if (status) this.applySession(status);
      })
      .catch((error: unknown) => console.error("Failed to read DSQL session status", error));
    this.tell(this.rowsListeners, tabId);
    const connectionId = this.tabs.get(tabId)?.connectionId;
    if (connectionId && run.statements.some((s) => s.state === "succeeded" && isDdlStatement(s))) {
      this.tell(this.schemaListeners, connectionId);
    }
  }

  applySession(session: DsqlSessionStatus): void {
    const state = this.tabs.get(session.tabId);
    if (!state) return;
    const wasInTransaction = transactionOpen(state.session);
    this.setTab(session.tabId, { ...state, session });
    if (wasInTransaction && !transactionOpen(session)) this.tell(this.rowsListeners, session.tabId);
  }

  private ensureEvents(): void {
    if (this.events || this.disposed) return;
    this.events = Promise.all([
      this.ipc.listen("dsql_run_updated", (event) =>
        event.payload.partial ? this.applyRunChanges(event.payload.run) : this.applyRun(event.payload.run),
      ),
      this.ipc.listen("dsql_session_updated", (event) => this.applySession(event.payload.session)),
    ])
      .then((unlisteners) => {
        if (this.disposed) unlisteners.forEach((unlisten) => unlisten());
        else this.unlisteners = unlisteners;
      })
      .catch((error: unknown) => {
        console.error("Failed to listen for DSQL events", error);
        // The next attach or run tries again.
        this.events = null;
      });
  }

  private scheduleJobPoll(tabId: string, jobId: string): void {
    let byJob = this.jobTimers.get(tabId);
    if (!byJob) {
      byJob = new Map();
      this.jobTimers.set(tabId, byJob);
    }
    if (byJob.has(jobId)) return;
    const timer: { handle: unknown } = { handle: null };
    byJob.set(jobId, timer);
    const isCurrent = () => this.jobTimers.get(tabId)?.get(jobId) === timer;
    const retire = () => {
      if (isCurrent()) this.jobTimers.get(tabId)!.delete(jobId);
    };
    timer.handle = this.timers.setTimeout(() => {
      const connectionId = this.tabs.get(tabId)?.connectionId;
      if (this.disposed || !connectionId) {
        retire();
        return;
      }
      this.commands.getJobStatus({ connectionId, jobId }).then(
        (status) => {
          if (!isCurrent()) return;
          retire();
          const state = this.tabs.get(tabId);
          if (!state) return;
          this.patch(tabId, { jobs: { ...state.jobs, [jobId]: status } });
          if (!isTerminalJob(status)) this.scheduleJobPoll(tabId, jobId);
        },
        (error: unknown) => {
          if (!isCurrent()) return;
          console.error("Failed to read DSQL job status", error);
          retire();
          this.scheduleJobPoll(tabId, jobId);
        },
      );
    }, JOB_POLL_MS);
  }

  private stopJobTimers(tabId: string): void {
    const byJob = this.jobTimers.get(tabId);
    if (!byJob) return;
    for (const timer of byJob.values()) this.timers.clearTimeout(timer.handle);
    this.jobTimers.delete(tabId);
  }

  private forgetSorts(tabId: string): void {
    const prefix = `${tabId}\u0000`;
    for (const key of [...this.sortSequence.keys()]) if (key.startsWith(prefix)) this.sortSequence.delete(key);
  }

  // Every stored result the tab holds: its run's statements and its sorted copies.
  private releaseResults(tabId: string): void {
    const state = this.tabs.get(tabId);
    if (!state) return;
    for (const statement of state.run?.statements ?? []) if (statement.result) this.release(statement.result.resultId);
    for (const sorted of Object.values(state.sortedResults)) this.release(sorted.summary.resultId);
  }

  private release(resultId: string): void {
    this.commands.ackResult({ resultId }).catch((error: unknown) => console.error("Failed to acknowledge DSQL result", error));
  }

  private patch(tabId: string, change: Partial<DsqlTabState>): void {
    const state = this.tabs.get(tabId);
    if (state) this.setTab(tabId, { ...state, ...change });
  }

  private setTab(tabId: string, state: DsqlTabState): void {
    this.tabs.set(tabId, state);
    this.notify();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (error) {
        console.error("DSQL tab store listener failed", error);
      }
    }
  }

  private tell(listeners: Set<IdListener>, id: string): void {
    for (const listener of [...listeners]) {
      try {
        listener(id);
      } catch (error) {
        console.error("DSQL tab store listener failed", error);
      }
    }
  }
}

let shared: { ipc: IpcClient; store: DsqlTabStore } | null = null;

// The one store of the process, created on first use for the page's client.
export function dsqlTabStore(ipc: IpcClient): DsqlTabStore {
  if (!shared || shared.ipc !== ipc) {
    shared?.store.dispose();
    shared = { ipc, store: new DsqlTabStore(ipc) };
  }
  return shared.store;
}
