// When to ask for the next page. A request is due when the last visible row
// is within the threshold of the end, or when every row fits on screen; it is
// made at most once per combination of row count and loaded page count.

export interface EndReachedState {
  rowCount: number;
  loadedPageCount: number;
  hasMoreRows: boolean;
  isLoadingMore: boolean;
}

export interface EndReachedGate {
  // Called with every render's state: clears the memory when the counts or
  // `hasMoreRows` change, and when loading ends.
  observe(state: EndReachedState): void;
  // True when the caller should call `onEndReached` now (and remembers it).
  take(state: EndReachedState, due: boolean): boolean;
}

export function createEndReachedGate(): EndReachedGate {
  let last: EndReachedState | null = null;
  const called = new Set<string>();
  return {
    observe(state) {
      if (
        last &&
        (last.rowCount !== state.rowCount ||
          last.loadedPageCount !== state.loadedPageCount ||
          last.hasMoreRows !== state.hasMoreRows ||
          (last.isLoadingMore && !state.isLoadingMore))
      ) {
        called.clear();
      }
      last = { ...state };
    },
    take(state, due) {
      if (!due || !state.hasMoreRows || state.isLoadingMore) return false;
      const key = `${state.rowCount}:${state.loadedPageCount}`;
      if (called.has(key)) return false;
      called.add(key);
      return true;
    },
  };
}

export function nearEnd(lastVisibleRow: number, rowCount: number, threshold: number): boolean {
  return lastVisibleRow >= rowCount - threshold;
}

export function allRowsFit(rowCount: number, rowHeight: number, visibleHeight: number): boolean {
  return visibleHeight > 0 && rowCount * rowHeight <= visibleHeight;
}
