import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { advance, argsOf, providers } from "../identity/testSupport";
import { ssoSignInNote, SsoInlineSignIn } from "./SsoInlineSignIn";

beforeEach(() => vi.useFakeTimers({ now: Date.parse("2026-03-01T12:00:00Z") }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const grant = (userCode: string | null) =>
  JSON.stringify({
    clientId: "cid",
    clientSecret: "secret",
    deviceCode: "dev-code",
    verificationUri: "https://device.sso.example/?user_code=ABCD",
    userCode,
    expiresAt: "2026-03-01T12:10:00Z",
    registrationExpiresAt: null,
  });

// A fake device flow: the grant, the browser (opening or not) and the
// portal's answers, one per poll.
function flow({ userCode = "ABCD-EFGH" as string | null, browser = true, polls = ['{"status":"signedIn"}'], startFails = null as string | null } = {}) {
  let next = 0;
  const transport = new FakeTransport()
    .on("start_sso_login", () => (startFails === null ? ok(grant(userCode)) : err(startFails)))
    .on("plugin:shell|open", () => (browser ? ok("null") : err("no browser")))
    .on("poll_sso_login", () => ok(polls[Math.min(next++, polls.length - 1)]!));
  const calls = { start: vi.fn(), waiting: vi.fn(), signedIn: vi.fn(), failed: vi.fn(), cancel: vi.fn() };
  const Providers = providers(transport);
  render(
    <Providers>
      <SsoInlineSignIn
        profileName="dev"
        sessionName="corp"
        expired={false}
        sharedProfiles={2}
        onStart={calls.start}
        onWaiting={calls.waiting}
        onSignedIn={calls.signedIn}
        onFailed={calls.failed}
        onCancel={calls.cancel}
      />
    </Providers>,
  );
  return { transport, calls };
}

const text = () => screen.getByTestId("sso-inline-sign-in").textContent;

describe("the onboarding's IAM Identity Center sign-in", () => {
  it("opens, waits with the code and the countdown, then reads signed in", async () => {
    const { transport, calls } = flow({ polls: ['{"status":"pending"}', '{"status":"signedIn"}'] });
    expect(text()).toBe("Opening the corp sign-in page…Cancel");
    await advance(0);
    expect(calls.start).toHaveBeenCalledTimes(1);
    expect(text()).toContain("Finish signing in to corp in your browser");
    expect(text()).toContain("No corp session on this computer yet. One sign-in covers all 2 corp profiles.");
    expect(text()).toContain("Your browser opened the corp sign-in page. Check that it shows this code, then choose Allow.");
    expect(screen.getByLabelText("Verification code ABCD-EFGH")).toBeTruthy();
    expect(text()).toContain("Expires in 10:00");
    expect(screen.getByRole("button", { name: "Copy sign-in link" })).toBeTruthy();
    await advance(5_000);
    expect(text()).toContain("Expires in 9:55");
    await advance(5_000);
    expect(text()).toBe("Signed in to corp");
    expect(calls.signedIn).toHaveBeenCalledTimes(1);
    expect(argsOf(transport, "start_sso_login")[0]).toMatchObject({ profileName: "dev", flowId: "onboarding-auth", tabId: "onboarding" });
  });

  it("waits only once the browser step begins; a start that fails says what failed in words", async () => {
    const { calls } = flow({ startFails: '"dispatch failure"' });
    await advance(0);
    expect(calls.waiting).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe(
      "Could not start sign-in. Corvabel could not reach AWS. Check this computer's network connection, then sign in again.",
    );
    cleanup();
    const started = flow({ polls: ['{"status":"pending"}'] });
    await advance(0);
    expect(started.calls.waiting).toHaveBeenCalledTimes(1);
  });

  it("without a browser or a user code says how to go on", async () => {
    flow({ userCode: null, browser: false, polls: ['{"status":"pending"}'] });
    await advance(0);
    expect(text()).toContain(
      "Could not open your browser. Copy the sign-in link and paste it into any browser to open the corp sign-in page. Choose Allow there to finish.",
    );
  });

  it("a denied sign-in shows its message and signs in again; Cancel ends it", async () => {
    const { transport, calls } = flow({ polls: ['{"status":"denied"}', '{"status":"pending"}'] });
    await advance(5_000);
    expect(text()).toContain("Sign-in was denied in the browser. Sign in again and choose Allow.");
    expect(calls.failed).toHaveBeenCalledWith(expect.objectContaining({ result: "denied", reason: "denied" }));
    fireEvent.click(screen.getByRole("button", { name: "Sign in again" }));
    await advance(0);
    expect(transport.callsOf("start_sso_login")).toBe(2);
    expect(calls.start).toHaveBeenCalledTimes(2);
    expect(text()).toContain("Finish signing in to corp in your browser");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(calls.cancel).toHaveBeenCalledTimes(1);
    await advance(10_000);
    expect(transport.callsOf("poll_sso_login")).toBe(1);
  });

  it.each([
    ["corp", false, 3, "No corp session on this computer yet. One sign-in covers all 3 corp profiles."],
    ["corp", true, 1, "The corp session has expired."],
    [null, true, 4, "The IAM Identity Center session has expired."],
    [null, false, 1, "No IAM Identity Center session on this computer yet."],
  ])("note for session %s (expired %s, %i profiles)", (session, expired, n, note) => {
    expect(ssoSignInNote(session, expired, n)).toBe(note);
  });
});
