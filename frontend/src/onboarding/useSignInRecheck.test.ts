import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { nextCheckDue, type SignInCheck } from "./checkProfileSignIn";
import { useSignInRecheck } from "./useSignInRecheck";

const T0 = Date.parse("2026-03-01T12:00:00Z");
beforeEach(() => vi.useFakeTimers({ now: T0 }));
afterEach(() => vi.useRealTimers());

const check = (patch: Partial<SignInCheck> = {}): SignInCheck => ({
  problem: null,
  expiresAt: null,
  renewsAt: null,
  error: null,
  mfaSerial: null,
  identityArn: null,
  account: null,
  checkedAt: T0,
  ...patch,
});
const at = (ms: number) => new Date(T0 + ms).toISOString();

describe("checking the sign-in again while the discovery step is open", () => {
  it("reads the clock every 30 seconds and checks once the session's expiry has come", async () => {
    const recheck = vi.fn();
    renderHook(() => useSignInRecheck("sso", check({ expiresAt: at(100_000) }), recheck));
    await act(() => vi.advanceTimersByTimeAsync(90_000));
    expect(recheck).not.toHaveBeenCalled();
    // Due at 100 s; the clock is read next at 120 s.
    await act(() => vi.advanceTimersByTimeAsync(29_000));
    expect(recheck).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(recheck).toHaveBeenCalledTimes(1);
  });

  it("a new check moves the due time on", async () => {
    const recheck = vi.fn();
    const { rerender } = renderHook(({ c }) => useSignInRecheck("mfa", c, recheck), { initialProps: { c: check({ problem: "network" }) } });
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(recheck).toHaveBeenCalledTimes(1);
    rerender({ c: check({ problem: "network", checkedAt: T0 + 60_000 }) });
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(recheck).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(recheck).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["a session ahead: its expiry", "sso", check({ expiresAt: at(600_000) }), T0 + 600_000],
    ["no expiry: its renewal", "login", check({ renewsAt: at(300_000) }), T0 + 300_000],
    ["a time already past: a minute on", "sso", check({ expiresAt: at(-5_000) }), T0 + 60_000],
    ["a problem without a sign-in: a minute on", "mfa", check({ problem: "network" }), T0 + 60_000],
    ["no time and no problem: never", "sso", check(), null],
    ["a sign-in needed: never (the banner asks for it)", "sso", check({ problem: "expired", expiresAt: at(60_000) }), null],
    ["access keys: never", "access", check({ expiresAt: at(60_000) }), null],
  ])("%s", (_, kind, c, due) => {
    expect(nextCheckDue(kind, c)).toBe(due);
  });
});
