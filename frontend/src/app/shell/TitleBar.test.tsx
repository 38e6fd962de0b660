import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

import { SPINNER_HIDE_DELAY_MS, useLingering } from "./TitleBar";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

it("shows the spinner at once and hides it 350 ms after the last fetch ended", () => {
  const { result, rerender } = renderHook(({ busy }) => useLingering(busy), { initialProps: { busy: false } });
  expect(result.current).toBe(false);
  rerender({ busy: true });
  expect(result.current).toBe(true);
  rerender({ busy: false });
  act(() => vi.advanceTimersByTime(SPINNER_HIDE_DELAY_MS - 1));
  expect(result.current).toBe(true);
  // A new fetch inside the delay keeps it shown and starts the delay again.
  rerender({ busy: true });
  rerender({ busy: false });
  act(() => vi.advanceTimersByTime(SPINNER_HIDE_DELAY_MS - 1));
  expect(result.current).toBe(true);
  act(() => vi.advanceTimersByTime(1));
  expect(result.current).toBe(false);
  expect(SPINNER_HIDE_DELAY_MS).toBe(350);
});
