import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { IpcClient } from "../lib/ipc/client";
import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { DeviceLoginMachine, type DeviceLoginState } from "./deviceLogin";

beforeEach(() => vi.useFakeTimers({ now: Date.parse("2026-03-01T12:00:00Z") }));
afterEach(() => vi.useRealTimers());

const grant = (expiresAt: string | null) =>
  JSON.stringify({
    clientId: "cid",
    clientSecret: "secret",
    deviceCode: "dev-code",
    verificationUri: "https://device.sso.example/?user_code=ABCD",
    userCode: "ABCD-EFGH",
    expiresAt,
    registrationExpiresAt: null,
  });

function setUp(answers: Array<string | (() => string)>, expiresAt: string | null = null) {
  const transport = new FakeTransport()
    .on("start_sso_login", () => ok(grant(expiresAt)))
    .on("plugin:shell|open", () => ok("null"));
  const pollTimes: number[] = [];
  let next = 0;
  transport.on("poll_sso_login", () => {
    pollTimes.push(Date.now());
    const answer = answers[Math.min(next++, answers.length - 1)] as string | (() => string);
    return typeof answer === "function" ? answer() : ok(answer);
  });
  const states: DeviceLoginState[] = [];
  const machine = new DeviceLoginMachine(new IpcClient(transport), "dev", { flowId: "f-1" }, (s) => states.push(s));
  return { transport, machine, states, pollTimes, last: () => states[states.length - 1] };
}

const pending = '{"status":"pending","error":null}';
const slowDown = '{"status":"slowDown","error":null}';

describe("IAM Identity Center device sign-in", () => {
  it("three slowDown answers stretch the interval from 5 to 20 seconds, then signs in", async () => {
    const run = setUp([slowDown, slowDown, slowDown, pending, '{"status":"signedIn"}']);
    await run.machine.start();
    const started = Date.now();
    expect(run.last()).toMatchObject({ phase: "waiting", login: { userCode: "ABCD-EFGH", browserOpened: true } });
    await vi.advanceTimersByTimeAsync(5_000 + 10_000 + 15_000 + 20_000 + 20_000);
    const gaps = run.pollTimes.map((t, i) => t - (i === 0 ? started : (run.pollTimes[i - 1] as number)));
    expect(gaps).toEqual([5_000, 10_000, 15_000, 20_000, 20_000]);
    expect(run.last()?.phase).toBe("signedIn");
    // The device grant's secret goes to the back end and nowhere else.
    expect(JSON.stringify(run.states)).not.toContain("secret");
  });

  it("without an expiry, the 24th pending answer ends the attempt", async () => {
    const run = setUp([pending]);
    await run.machine.start();
    await vi.advanceTimersByTimeAsync(5_000 * 23);
    expect(run.last()?.phase).toBe("waiting");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(run.pollTimes).toHaveLength(24);
    expect(run.last()).toMatchObject({ phase: "idle", failure: { result: "expired", message: "Sign-in timed out. Please try again." } });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(run.pollTimes).toHaveLength(24);
  });

  it("with an expiry, pending answers end once it has passed", async () => {
    const run = setUp([pending], new Date(Date.now() + 12_000).toISOString());
    await run.machine.start();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(run.pollTimes).toHaveLength(3);
    expect(run.last()?.failure?.reason).toBe("expired");
  });

  const timeoutError = {
    message: "timed out",
    userMessage: "timed out",
    service: "sso-oidc",
    operation: "CreateToken",
    failureKind: "timeout",
  };
  it.each([
    ["denied", '{"status":"denied"}', "denied", "Sign-in was denied in the browser. Sign in again and choose Allow."],
    ["expired", '{"status":"expired"}', "expired", "Sign-in timed out. Please try again."],
    [
      "failed by a timeout",
      JSON.stringify({ status: "failed", error: timeoutError }),
      "network",
      "Could not reach AWS to finish sign-in. Check your connection and try again.",
    ],
    ["failed without error", '{"status":"failed"}', null, "Sign-in failed. Please try again."],
  ])("answer %s", async (_name, answer, reason, message) => {
    const run = setUp([answer]);
    await run.machine.start();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(run.last()).toMatchObject({ phase: "idle", failure: { reason, message } });
  });

  it("a failed poll call and a failed start both end in idle with a message", async () => {
    const run = setUp([() => err('"boom"')]);
    await run.machine.start();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(run.last()).toMatchObject({ phase: "idle", failure: { message: "Sign-in failed. Please try again." } });
    run.transport.on("start_sso_login", () => err('{"message":"no region"}'));
    await run.machine.start();
    expect(run.last()).toMatchObject({ phase: "idle", failure: { message: "Could not start sign-in. no region" } });
    // The client's own word for an unreachable AWS is said in words, and no
    // wait began.
    run.transport.on("start_sso_login", () => err('"dispatch failure"'));
    await run.machine.start();
    expect(run.last()).toMatchObject({
      phase: "idle",
      login: null,
      failure: { message: "Could not start sign-in. Corvabel could not reach AWS. Check this computer's network connection, then sign in again." },
    });
  });

  it("cancel stops polling and an answer already on its way changes nothing", async () => {
    let release: (() => void) | null = null;
    const run = setUp([pending]);
    run.transport.on("poll_sso_login", () => new Promise<string>((resolve) => (release = () => resolve(ok('{"status":"signedIn"}')))));
    await run.machine.start();
    await vi.advanceTimersByTimeAsync(5_000);
    run.machine.cancel();
    release!();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(run.last()).toEqual(expect.objectContaining({ phase: "idle", failure: null }));
    expect(run.transport.callsOf("poll_sso_login")).toBe(1);
  });

  it("a verification address that is not https is shown but not opened", async () => {
    const transport = new FakeTransport()
      .on("start_sso_login", () => ok(grant(null).replace("https://device.sso.example", "javascript:alert(1)//")))
      .on("plugin:shell|open", () => ok("null"));
    const states: DeviceLoginState[] = [];
    await new DeviceLoginMachine(new IpcClient(transport), "dev", {}, (s) => states.push(s)).start();
    expect(states[states.length - 1]?.login?.browserOpened).toBe(false);
    expect(transport.callsOf("plugin:shell|open")).toBe(0);
  });
});
