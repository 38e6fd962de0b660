import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { useDraftSql } from "./useDraftSql";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("useDraftSql", () => {
  it("writes the text once typing pauses, never the same text twice", () => {
    const persist = vi.fn();
    const { result } = renderHook(() => useDraftSql("t1", "select 1", persist));
    act(() => result.current.setSqlText("select 2"));
    act(() => vi.advanceTimersByTime(499));
    act(() => result.current.setSqlText("select 3"));
    act(() => vi.advanceTimersByTime(499));
    expect(persist).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(persist).toHaveBeenCalledWith("t1", "select 3");
    act(() => result.current.flushDraft());
    expect(persist).toHaveBeenCalledTimes(1);
  });

  it("writes the pending text of a tab that is left, then starts from the new tab's text", () => {
    const persist = vi.fn();
    const { result, rerender } = renderHook(({ tab, initial }) => useDraftSql(tab, initial, persist), {
      initialProps: { tab: "t1", initial: "select 1" },
    });
    act(() => result.current.setSqlText("select 9"));
    rerender({ tab: "t2", initial: "select 2" });
    expect(persist).toHaveBeenCalledWith("t1", "select 9");
    expect(result.current.sqlText).toBe("select 2");
    act(() => vi.advanceTimersByTime(1000));
    expect(persist).toHaveBeenCalledTimes(1);
  });

  it("writes at once when flushed and on unmount", () => {
    const persist = vi.fn();
    const { result, unmount } = renderHook(() => useDraftSql("t1", "a", persist));
    act(() => result.current.setSqlText("b"));
    act(() => result.current.flushDraft());
    expect(persist).toHaveBeenLastCalledWith("t1", "b");
    act(() => result.current.setSqlText("c"));
    unmount();
    expect(persist).toHaveBeenLastCalledWith("t1", "c");
  });
});
