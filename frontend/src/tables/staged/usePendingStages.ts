import { useCallback, useEffect, useRef } from "react";

// Typing stages after a short pause, not at every key: each staging re-reads
// the table's loaded pages.
export const STAGE_DELAY_MS = 400;

// Stagings waiting for a pause in typing, one per key (a row): a newer one
// replaces the waiting one of its key. `flush` stages what waits at once —
// call it before anything that reads the staged changes (commit, clear,
// closing); what still waits when the component goes is staged then too.
export function usePendingStages(delayMs = STAGE_DELAY_MS) {
  const pending = useRef(new Map<string, { timer: ReturnType<typeof setTimeout>; stage: () => void }>());
  const flush = useCallback((key?: string) => {
    const keys = key === undefined ? [...pending.current.keys()] : [key];
    for (const each of keys) {
      const job = pending.current.get(each);
      if (!job) continue;
      pending.current.delete(each);
      clearTimeout(job.timer);
      job.stage();
    }
  }, []);
  const schedule = useCallback(
    (key: string, stage: () => void) => {
      const waiting = pending.current.get(key);
      if (waiting) clearTimeout(waiting.timer);
      pending.current.set(key, { stage, timer: setTimeout(() => flush(key), delayMs) });
    },
    [flush, delayMs],
  );
  const isPending = useCallback((key: string) => pending.current.has(key), []);
  useEffect(() => () => flush(), [flush]);
  return { schedule, flush, isPending };
}
