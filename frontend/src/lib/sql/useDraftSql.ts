import { useCallback, useEffect, useRef, useState } from "react";

export type PersistDraft = (tabId: string, text: string) => void;

export interface DraftSql {
  sqlText: string;
  setSqlText: (text: string) => void;
  // Writes the pending text now (a run does this first).
  flushDraft: () => void;
}

export const DRAFT_DEBOUNCE_MS = 500;

// A tab's SQL text: starts from `initialQuery`, resets when the tab or the
// initial text changes, and is written back with `persistDraft` once typing
// pauses for `debounceMs`, when flushed, and when the tab is left.
export function useDraftSql(
  tabId: string,
  initialQuery: string,
  persistDraft: PersistDraft | undefined,
  debounceMs = DRAFT_DEBOUNCE_MS,
): DraftSql {
  const [sqlText, setText] = useState(initialQuery);
  const state = useRef({ tabId, text: initialQuery, written: initialQuery, timer: null as ReturnType<typeof setTimeout> | null });
  const persist = useRef(persistDraft);
  persist.current = persistDraft;

  const write = useCallback(() => {
    const s = state.current;
    if (s.timer !== null) {
      clearTimeout(s.timer);
      s.timer = null;
    }
    if (s.text === s.written) return;
    s.written = s.text;
    persist.current?.(s.tabId, s.text);
  }, []);

  // A new tab or a new initial text starts over; the old tab keeps what was
  // typed in it.
  useEffect(() => {
    const s = state.current;
    if (s.tabId !== tabId || s.written !== initialQuery) {
      write();
      state.current = { tabId, text: initialQuery, written: initialQuery, timer: null };
      setText(initialQuery);
    }
  }, [tabId, initialQuery, write]);

  useEffect(() => () => write(), [write]);

  const setSqlText = useCallback(
    (text: string) => {
      const s = state.current;
      s.text = text;
      setText(text);
      if (s.timer !== null) clearTimeout(s.timer);
      const forTab = s.tabId;
      s.timer = setTimeout(() => {
        if (state.current.tabId !== forTab) return;
        state.current.timer = null;
        write();
      }, debounceMs);
    },
    [debounceMs, write],
  );

  return { sqlText, setSqlText, flushDraft: write };
}
