import { useCallback, useEffect, useRef, useState } from "react";

import type { UnlistenFn } from "../lib/ipc/client";
import type { EventName } from "../lib/ipc/contract";
import { useIpc } from "../lib/ipc/IpcProvider";
import { applySnapshot, isActive, type JobKind, type TrackedJob, type TrackerState } from "./tracker";

export const POLL_INTERVAL_MS = 2000;
export const PROGRESS_DRAW_MS = 200;

// Whether `next` differs from the job on screen only in its counters.
function progressOnly<J extends TrackedJob>(shown: J | null, next: J | null): boolean {
  return shown !== null && next !== null && shown.jobId === next.jobId && shown.status === next.status && shown.acknowledgedAt === next.acknowledgedAt;
}

export interface JobTrackerOptions<J extends TrackedJob> extends JobKind<J> {
  tableArn: string;
  event: EventName;
  // Reads the table's latest job (null: none).
  readLatest: (tableArn: string) => Promise<unknown>;
  label: "truncate" | "export" | "import";
  convert: (summary: unknown) => J | null;
}

export interface JobTracker<J extends TrackedJob> extends TrackerState<J> {
  applySnapshot: (summary: unknown) => void;
  refreshLatestJob: () => Promise<void>;
  // Runs a job command; once the table changed meanwhile, its failure is only
  // logged and its result dropped (undefined).
  guardResponse: <T>(run: () => Promise<T>) => Promise<T | undefined>;
}

const EMPTY = { job: null, history: [] };

// Follows the latest job of one kind of a table: its event, one read when
// the table shows and after each start, and a read every 2 s while the job
// is active (events can be lost; the reads make up for them).
export function useJobTracker<J extends TrackedJob>(options: JobTrackerOptions<J>): JobTracker<J> {
  const ipc = useIpc();
  const { tableArn, event, label } = options;
  const latest = useRef(options);
  latest.current = options;
  const [state, setState] = useState<TrackerState<J>>(EMPTY);
  const stateRef = useRef<TrackerState<J>>(EMPTY);
  // Bumped on every accepted summary and every table change: a read that
  // started before either does not clear the job.
  const generation = useRef(0);
  const tableRef = useRef(tableArn);
  const reading = useRef(false);

  // A job may report many times a frame, and every redraw of its counts costs
  // the window a style, layout and paint pass while the grid beside it
  // scrolls: the tracker takes every summary at once, the screen draws the
  // newest once a frame, and a change of progress alone (same job, same
  // status) at most every PROGRESS_DRAW_MS, which no reader of the counts
  // can tell from a live count.
  const frame = useRef<number | null>(null);
  const progressTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const drawn = useRef<TrackerState<J>>(EMPTY);
  const drawnAt = useRef(Number.NEGATIVE_INFINITY);
  const commit = useCallback((next: TrackerState<J>) => {
    stateRef.current = next;
    if (frame.current !== null) return;
    const draw = () => {
      frame.current = null;
      if (progressTimer.current !== null) {
        clearTimeout(progressTimer.current);
        progressTimer.current = null;
      }
      drawn.current = stateRef.current;
      drawnAt.current = Date.now();
      setState(stateRef.current);
    };
    const drawNextFrame = () => {
      if (frame.current !== null) return;
      if (typeof requestAnimationFrame === "function" && typeof document !== "undefined" && !document.hidden) {
        frame.current = requestAnimationFrame(draw);
      } else {
        frame.current = -1;
        queueMicrotask(draw);
      }
    };
    if (progressTimer.current !== null && progressOnly(drawn.current.job, next.job)) return;
    const wait = drawnAt.current + PROGRESS_DRAW_MS - Date.now();
    if (wait > 0 && progressOnly(drawn.current.job, next.job)) {
      progressTimer.current = setTimeout(() => {
        progressTimer.current = null;
        drawNextFrame();
      }, wait);
      return;
    }
    drawNextFrame();
  }, []);
  useEffect(
    () => () => {
      if (frame.current !== null && frame.current >= 0) cancelAnimationFrame(frame.current);
      if (progressTimer.current !== null) clearTimeout(progressTimer.current);
    },
    [],
  );

  const apply = useCallback(
    (summary: unknown) => {
      const job = latest.current.convert(summary);
      if (!job) return;
      const next = applySnapshot(latest.current, tableRef.current, stateRef.current, job, Date.now());
      if (next === stateRef.current) return;
      generation.current++;
      commit(next);
    },
    [commit],
  );

  const refreshLatestJob = useCallback(async () => {
    const table = tableRef.current;
    const started = generation.current;
    reading.current = true;
    try {
      const answer = await latest.current.readLatest(table);
      if (tableRef.current !== table) return;
      if (answer === null || answer === undefined) {
        if (generation.current === started && stateRef.current.job) commit(EMPTY);
        return;
      }
      apply(answer);
    } catch (error) {
      console.error(`Failed to load ${latest.current.label} job`, error);
    } finally {
      reading.current = false;
    }
  }, [apply, commit]);

  useEffect(() => {
    tableRef.current = tableArn;
    generation.current++;
    commit(EMPTY);
    let gone = false;
    let stop: UnlistenFn | null = null;
    ipc
      .listen(event, (message) => apply(message.payload))
      .then(
        (unlisten) => {
          if (gone) unlisten();
          else stop = unlisten;
        },
        (error: unknown) => console.error(`Failed to listen for ${label} job updates`, error),
      )
      .finally(() => {
        if (!gone) void refreshLatestJob();
      });
    return () => {
      gone = true;
      stop?.();
    };
  }, [ipc, tableArn, event, label, apply, commit, refreshLatestJob]);

  const active = state.job !== null && isActive(state.job.status);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => {
      if (!reading.current) void refreshLatestJob();
    }, POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [active, refreshLatestJob]);

  const guardResponse = useCallback(
    async <T,>(run: () => Promise<T>): Promise<T | undefined> => {
      const table = tableRef.current;
      try {
        const result = await run();
        return tableRef.current === table ? result : undefined;
      } catch (error) {
        if (tableRef.current !== table) {
          console.warn(`A ${latest.current.label} command failed after the table changed`, error);
          return undefined;
        }
        throw error;
      }
    },
    [],
  );

  return { ...state, applySnapshot: apply, refreshLatestJob, guardResponse };
}
