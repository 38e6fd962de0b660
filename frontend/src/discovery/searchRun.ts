// One discovery run of the onboarding: the back-end command with its channel,
// the live grid, and the run's ending. Whatever the order of the answer, a
// failure, the user leaving and a new run, the run sends
// `onboarding_discovery_finished` once and `cancel_discovery_run` at most
// once, and nothing it receives after being abandoned is applied.

import { commandErrorMessage } from "../lib/ipc/errors";
import { allFinal, applyMessage, failOpenCells, gridFigures, newGrid, summaryNote, type Grid, type Service } from "./grid";

export interface RunSummary {
  seconds: number;
  cancelled: boolean;
}

export interface SearchRunState {
  runId: string;
  grid: Grid;
  summary: RunSummary | null;
  results: unknown[] | null;
  failure: string | null;
  finished: boolean;
}

export interface SearchRunDeps {
  run: (request: Record<string, unknown>, onEvent: (message: unknown) => void) => Promise<unknown>;
  cancel: (runId: string) => Promise<unknown>;
  track: (name: "onboarding_discovery_finished", properties: Record<string, unknown>) => void;
  note: (label: string, text: string) => void;
  onChange: (state: SearchRunState) => void;
  now?: () => number;
  newId?: () => string;
}

export interface SearchInputs {
  profileName: string;
  regions: string[];
  services: Service[];
}

function readNumber(value: unknown): number {
  const n = Number(typeof value === "object" && value !== null ? String(value) : value);
  return Number.isFinite(n) ? n : 0;
}

export class SearchRun {
  private readonly deps: SearchRunDeps;
  private readonly startedAt: number;
  private abandoned = false;
  private cancelSent = false;
  state: SearchRunState;

  constructor(deps: SearchRunDeps, private readonly inputs: SearchInputs) {
    this.deps = deps;
    this.startedAt = this.now();
    const runId = (deps.newId ?? (() => globalThis.crypto.randomUUID()))();
    this.state = { runId, grid: newGrid(inputs.regions, inputs.services), summary: null, results: null, failure: null, finished: false };
  }

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  elapsedSeconds(): number {
    return Math.floor((this.now() - this.startedAt) / 1000);
  }

  get isAbandoned(): boolean {
    return this.abandoned;
  }

  start(): Promise<void> {
    const request = {
      runId: this.state.runId,
      profileName: this.inputs.profileName,
      regions: this.inputs.regions,
      tableTypes: this.inputs.services,
      tabId: "onboarding",
      flowId: `onboarding-discovery:${this.state.runId}`,
    };
    let answer: Promise<unknown>;
    try {
      answer = this.deps.run(request, (message) => this.onMessage(message));
    } catch (error) {
      answer = Promise.reject(error);
    }
    return answer.then(
      (reply) => this.onAnswer(reply),
      (error: unknown) => this.onFailure(error),
    );
  }

  private update(patch: Partial<SearchRunState>): void {
    this.state = { ...this.state, ...patch };
    this.deps.onChange(this.state);
  }

  private onMessage(message: unknown): void {
    if (this.abandoned) return;
    this.update({ grid: applyMessage(this.state.grid, message) });
    this.finishIfDone();
  }

  private onAnswer(reply: unknown): void {
    if (this.abandoned) return;
    const body = typeof reply === "object" && reply !== null ? (reply as Record<string, unknown>) : {};
    const cancelled = body.cancelled === true;
    const grid = cancelled ? failOpenCells(this.state.grid) : this.state.grid;
    const summary = { seconds: Math.round(readNumber(body.durationMs) / 1000), cancelled };
    this.update({ grid, summary, results: Array.isArray(body.results) ? body.results : [] });
    this.finishIfDone();
  }

  private onFailure(error: unknown): void {
    if (this.abandoned) return;
    const message = commandErrorMessage(error, "The search failed");
    this.deps.note("AWS", `The search stopped: ${message}`);
    this.update({
      grid: failOpenCells(this.state.grid),
      failure: message,
      summary: { seconds: this.elapsedSeconds(), cancelled: false },
      results: null,
    });
    this.finishIfDone();
  }

  private sendFinished(seconds: number, cancelled: boolean): void {
    const figures = gridFigures(this.state.grid);
    this.state = { ...this.state, finished: true };
    this.deps.track("onboarding_discovery_finished", {
      seconds,
      regions: figures.regions,
      dynamodbTables: figures.totals.dynamodb,
      dsqlClusters: figures.totals.dsql,
      athenaDatabases: figures.totals.athena,
      denied: figures.refused,
      failed: figures.failed,
      cancelled,
    });
  }

  private finishIfDone(): void {
    const { summary, grid, finished } = this.state;
    if (finished || summary === null || !allFinal(grid)) return;
    this.sendFinished(summary.seconds, summary.cancelled);
    this.deps.note("AWS", summaryNote(grid));
    this.deps.onChange(this.state);
  }

  // Leaving the step, changing its inputs or starting a new run: later
  // answers are dropped, a run still going is cancelled at the back end, and
  // a run that had not reported its end reports it now as cancelled.
  abandon(): void {
    if (this.abandoned) return;
    this.abandoned = true;
    if (this.state.summary === null && !this.cancelSent) {
      this.cancelSent = true;
      this.deps.cancel(this.state.runId).catch((error: unknown) => console.warn("Could not cancel the search", error));
    }
    if (!this.state.finished) this.sendFinished(this.elapsedSeconds(), true);
  }
}

// The end of the onboarding: one `onboarding_finished` per visit, whichever
// of "Open", "Open SQL console" and "Skip to the workspace" comes first. An
// opening that must wait (the SQL console reads the catalogue first) holds
// an attempt that a later click or the step's end aborts.
export class OnboardingFinisher {
  private done = false;
  private attempt = 0;

  get finished(): boolean {
    return this.done;
  }

  // Returns a check that stays true until another attempt begins, the
  // finisher finishes, or `abort` is called.
  begin(): () => boolean {
    const mine = ++this.attempt;
    return () => !this.done && mine === this.attempt;
  }

  abort(): void {
    this.attempt += 1;
  }

  // Runs `finish` the first time only; true when it ran.
  finish(finish: () => void): boolean {
    if (this.done) return false;
    this.done = true;
    this.attempt += 1;
    finish();
    return true;
  }
}
