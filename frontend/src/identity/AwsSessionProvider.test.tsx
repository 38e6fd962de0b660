import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { IpcClient } from "../lib/ipc/client";
import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { IpcProvider } from "../lib/ipc/IpcProvider";
import { AwsSessionProvider, useAwsSession, type AwsSessionValue } from "./AwsSessionProvider";

const START = Date.parse("2026-03-01T12:00:00Z");
beforeEach(() => vi.useFakeTimers({ now: START }));
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const at = (ms: number) => new Date(Date.now() + ms).toISOString();

function mount(transport: FakeTransport) {
  const ipc = new IpcClient(transport);
  const wrapper = ({ children }: { children: ReactNode }) => (
    <IpcProvider client={ipc}>
      <AwsSessionProvider>{children}</AwsSessionProvider>
    </IpcProvider>
  );
  return renderHook(() => useAwsSession(), { wrapper });
}

function ssoTransport(expiry: Record<string, number>) {
  const checked: string[] = [];
  const transport = new FakeTransport()
    .on("detect_auth_kind", () => ok('"sso"'))
    .on("check_sso_session", (args) => {
      const name = (args as { profileName: string }).profileName;
      checked.push(name);
      return ok(
        JSON.stringify({ is_valid: true, outcome: "usable", token_expires_at: at(expiry[name] ?? 0), renewable: true }),
      );
    });
  return { transport, checked };
}

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function check(result: { current: AwsSessionValue }, ...names: string[]) {
  for (const name of names) act(() => result.current.checkSession(name));
  await settle();
}

describe("AwsSessionProvider", () => {
  it("throws outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useAwsSession())).toThrow("useAwsSession must be used within an AwsSessionProvider");
  });

  it("a scheduled pass re-checks a token with 4 minutes left and skips one with 20", async () => {
    const { transport, checked } = ssoTransport({ short: 240_000 + 60_000, long: 1_200_000 + 60_000 });
    const { result } = mount(transport);
    await check(result, "short", "long");
    checked.length = 0;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(checked).toEqual(["short"]);
  });

  it("two window focus events 300 ms apart make one pass that checks every record", async () => {
    const { transport, checked } = ssoTransport({ a: 3_600_000, b: 3_600_000 });
    const { result } = mount(transport);
    await check(result, "a", "b");
    checked.length = 0;
    act(() => window.dispatchEvent(new Event("focus")));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(300);
    });
    act(() => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(checked.sort()).toEqual(["a", "b"]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    act(() => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(checked).toHaveLength(4);
  });

  it("a profiles-changed event re-checks every IAM Identity Center record", async () => {
    const { transport, checked } = ssoTransport({ a: 3_600_000 });
    const { result } = mount(transport);
    await check(result, "a");
    checked.length = 0;
    act(() => transport.emit("aws_profiles_changed"));
    await settle();
    expect(checked).toEqual(["a"]);
  });

  it("with the network down a still-valid token stays connected; an expired one cannot be checked", async () => {
    let down = false;
    const { transport } = ssoTransport({ live: 3_600_000, stale: 30_000 });
    const usable = transport;
    usable.on("check_sso_session", (args) => {
      const name = (args as { profileName: string }).profileName;
      if (down) return err(JSON.stringify({ message: "x", userMessage: "Could not reach AWS.", service: "sso", operation: "ListAccounts", failureKind: "dispatch" }));
      return ok(JSON.stringify({ is_valid: true, outcome: "usable", token_expires_at: at(name === "live" ? 3_600_000 : 30_000), renewable: true }));
    });
    const { result } = mount(transport);
    await check(result, "live", "stale");
    down = true;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    await check(result, "live");
    expect(result.current.getSessionStatus("live")).toMatchObject({ signIn: "connected", isValid: true, checkError: "Could not reach AWS." });
    expect(result.current.getSessionStatus("stale")).toMatchObject({ signIn: "unknown", isValid: false, checkError: "Could not reach AWS." });
  });

  it("only the newest check of a profile writes its record", async () => {
    const answers: Array<(text: string) => void> = [];
    const transport = new FakeTransport()
      .on("detect_auth_kind", () => ok('"access"'))
      .on("check_auth_status", () => new Promise<string>((resolve) => answers.push(resolve)));
    const { result } = mount(transport);
    await check(result, "keys", "keys");
    answers[1]?.(ok('{"is_valid":true}'));
    await settle();
    answers[0]?.(ok('{"is_valid":false,"error":"stale answer"}'));
    await settle();
    expect(result.current.getSessionStatus("keys")).toMatchObject({ isValid: true, signIn: "connected", error: null });
  });

  it("a failing check logs and leaves a signed-out record with the failure's text", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const transport = new FakeTransport().on("detect_auth_kind", () => err('{"message":"config unreadable"}'));
    const { result } = mount(transport);
    await check(result, "ops");
    expect(result.current.getSessionStatus("ops")).toMatchObject({ signIn: "required", error: "config unreadable" });
    expect(log.mock.calls[0]?.[0]).toBe("Failed to check session for profile ops:");
  });

  it("device sign-in: a late completion after cancel changes nothing; a completion signs in", async () => {
    let release: ((text: string) => void) | null = null;
    const { transport } = ssoTransport({ dev: 3_600_000 });
    transport
      .on("start_sso_login", () =>
        ok(JSON.stringify({ clientId: "c", clientSecret: "s", deviceCode: "d", verificationUri: "https://x.example/" })),
      )
      .on("plugin:shell|open", () => ok("null"))
      .on("complete_sso_login", () => new Promise<string>((resolve) => (release = resolve)));
    const { result } = mount(transport);
    await act(() => result.current.startSsoLogin("dev"));
    expect(result.current.getSessionStatus("dev")?.authentication).toMatchObject({ status: "linking", deviceCode: "d" });
    let done: Promise<boolean> = Promise.resolve(false);
    act(() => {
      done = result.current.completeSsoLogin("dev");
    });
    act(() => result.current.cancelSsoLogin("dev"));
    release!(ok('{"tokenExpiresAt":null,"renewable":true}'));
    await act(async () => {
      expect(await done).toBe(false);
    });
    expect(result.current.getSessionStatus("dev")).toMatchObject({ authentication: { status: "idle" }, isValid: false });

    await act(() => result.current.startSsoLogin("dev"));
    act(() => {
      done = result.current.completeSsoLogin("dev");
    });
    release!(ok(JSON.stringify({ tokenExpiresAt: at(3_600_000), renewable: false })));
    await act(async () => {
      expect(await done).toBe(true);
    });
    expect(result.current.getSessionStatus("dev")).toMatchObject({ signIn: "connected", authentication: { status: "idle" } });
  });
});

