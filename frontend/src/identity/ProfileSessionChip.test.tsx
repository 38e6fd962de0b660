import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { useAwsSession, useProfileSession } from "./AwsSessionProvider";
import { ProfileSessionChip } from "./ProfileSessionChip";
import { advance, argsOf, providers } from "./testSupport";

beforeEach(() => vi.useFakeTimers({ now: Date.parse("2026-03-01T12:00:00Z") }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function Chip({ profile }: { profile: string }) {
  const session = useProfileSession(profile, { tabId: "tab-1" });
  const { checkSession } = useAwsSession();
  return <ProfileSessionChip sessionStatus={session} onRefresh={() => checkSession(profile, "tab-1")} />;
}

const chip = () => screen.getByTestId("session-chip");

function ssoShell() {
  let signedIn = false;
  const transport = new FakeTransport()
    .on("detect_auth_kind", () => ok('"sso"'))
    .on("check_sso_session", () =>
      ok(
        JSON.stringify(
          signedIn
            ? { is_valid: true, outcome: "usable", token_expires_at: "2026-03-01T20:00:00Z", renewable: true }
            : { is_valid: false, outcome: "signInRequired", renewable: false },
        ),
      ),
    )
    .on("plugin:shell|open", () => ok("null"));
  const grant = (expiresAt: string | null) =>
    transport.on("start_sso_login", () =>
      ok(JSON.stringify({ clientId: "c", clientSecret: "s", deviceCode: "d", verificationUri: "https://x.example/", userCode: "AB", expiresAt })),
    );
  grant(null);
  return { transport, grant, approve: () => (signedIn = true) };
}

describe("the IAM Identity Center chip", () => {
  it("signs in from the chip: Sign In, Logging in..., then Connected once the browser step is done", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { transport, approve } = ssoShell();
    transport.on("complete_sso_login", () => err('"AuthorizationPendingException"'));
    render(<Chip profile="dev" />, { wrapper: providers(transport) });
    expect(chip().textContent).toContain("Checking…");
    await advance(0);
    expect(chip().textContent).toContain("Sign In");
    fireEvent.click(chip());
    await advance(0);
    expect(chip().textContent).toContain("Logging in...");
    expect(argsOf(transport, "plugin:shell|open")).toEqual([{ path: "https://x.example/" }]);
    // The code to confirm and the link stay beside the chip while it signs in.
    const card = screen.getByTestId("session-chip-sign-in");
    expect(card.querySelector('[aria-label="Verification code AB"]')).not.toBeNull();
    expect(screen.getByRole("button", { name: "Copy sign-in link" })).toBeTruthy();
    await advance(10_000);
    expect(transport.callsOf("complete_sso_login")).toBe(2);
    approve();
    transport.on("complete_sso_login", () => ok('{"tokenExpiresAt":"2026-03-01T20:00:00Z","renewable":true}'));
    await advance(5_000);
    expect(chip().textContent).toContain("Connected");
    expect(screen.queryByTestId("session-chip-sign-in")).toBeNull();
    expect(argsOf(transport, "complete_sso_login").at(-1)).toMatchObject({ profileName: "dev", clientId: "c", deviceCode: "d" });
  });

  // One layer: the card from the click on (before the portal has answered
  // too), and no hover card over it while the pointer rests on the chip.
  it("shows its sign-in card from the click on, with no hover card over it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { transport } = ssoShell();
    let answer: (text: string) => void = () => {};
    transport.on("start_sso_login", () => new Promise<string>((resolve) => (answer = resolve)));
    transport.on("complete_sso_login", () => err('"AuthorizationPendingException"'));
    render(<Chip profile="dev" />, { wrapper: providers(transport) });
    await advance(0);
    fireEvent.pointerMove(chip(), { pointerType: "mouse" });
    fireEvent.pointerEnter(chip(), { pointerType: "mouse" });
    fireEvent.click(chip());
    await advance(1_000);
    expect(screen.getByTestId("session-chip-sign-in").textContent).toContain("Opening the AWS SSO sign-in page…");
    expect(screen.queryByTestId("session-chip-tooltip")).toBeNull();
    answer(ok(JSON.stringify({ clientId: "c", clientSecret: "s", deviceCode: "d", verificationUri: "https://x.example/", userCode: "AB", expiresAt: null })));
    await advance(0);
    fireEvent.pointerMove(chip(), { pointerType: "mouse" });
    await advance(1_000);
    const card = screen.getByTestId("session-chip-sign-in");
    expect(card.querySelector('[aria-label="Verification code AB"]')).not.toBeNull();
    expect(card.textContent).toMatch(/Expires in 1:5\d/);
    expect(screen.queryByTestId("session-chip-tooltip")).toBeNull();
    expect(screen.getAllByRole("button", { name: "Cancel" })).toHaveLength(1);
  });

  it.each([
    ["after 120 seconds without an expiry", null, 120_000],
    ["when the device code ends sooner", "2026-03-01T12:01:00Z", 60_000],
  ])("a browser step never finished returns to Sign In %s", async (_name, expiresAt, cap) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { transport, grant } = ssoShell();
    grant(expiresAt);
    transport.on("complete_sso_login", () => err('"AuthorizationPendingException"'));
    render(<Chip profile="dev" />, { wrapper: providers(transport) });
    await advance(0);
    fireEvent.click(chip());
    await advance(cap - 5_000);
    expect(chip().textContent).toContain("Logging in...");
    await advance(10_000);
    expect(chip().textContent).toContain("Sign In");
    expect(screen.getByTestId("session-chip-failure").textContent).toContain("Sign-in timed out. Please try again.");
    const attempts = transport.callsOf("complete_sso_login");
    await advance(30_000);
    expect(transport.callsOf("complete_sso_login")).toBe(attempts);
  });

  it("a sign-in that cannot start says why at the chip, until dismissed", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { transport } = ssoShell();
    transport.on("start_sso_login", () => err('{"message":"x","userMessage":"The SSO start URL is not configured","service":"ssoOidc","operation":"RegisterClient","failureKind":"config"}'));
    render(<Chip profile="dev" />, { wrapper: providers(transport) });
    await advance(0);
    fireEvent.click(chip());
    await advance(0);
    expect(chip().textContent).toContain("Sign In");
    expect(screen.getByRole("alert").textContent).toBe("Could not start sign-in. The SSO start URL is not configured");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await advance(0);
    expect(screen.queryByTestId("session-chip-failure")).toBeNull();
  });

  it("follows the last call: not Connected while AWS cannot be reached, Connected once a call gets through", async () => {
    const { transport, approve } = ssoShell();
    approve();
    render(<Chip profile="dev" />, { wrapper: providers(transport) });
    await advance(0);
    expect(chip().textContent).toContain("Connected");
    const call = (phase: string, error?: unknown) =>
      transport.emit(phase === "failed" ? "aws-call-failed" : "aws-call-finished", JSON.stringify({ record: { callId: "c", profile: "dev", phase, error } }));
    // Another profile's failure, and a failure that is not about reaching AWS, change nothing.
    call("failed", { message: "x", userMessage: "denied", service: "dynamodb", operation: "Scan", failureKind: "service" });
    transport.emit("aws-call-failed", JSON.stringify({ record: { callId: "d", profile: "other", phase: "failed", error: { message: "x", userMessage: "down", service: "dynamodb", operation: "Scan", failureKind: "dispatch" } } }));
    await advance(0);
    expect(chip().textContent).toContain("Connected");
    call("failed", { message: "x", userMessage: "Could not connect to http://127.0.0.1:1", service: "dynamodb", operation: "Scan", failureKind: "dispatch" });
    await advance(0);
    expect(chip().textContent).toContain("Can't check");
    // A check answered from the stored token does not hide the failed call.
    fireEvent.click(chip());
    await advance(0);
    expect(chip().textContent).toContain("Can't check");
    call("succeeded");
    await advance(0);
    expect(chip().textContent).toContain("Connected");
  });

  // The first call to fail: a DSQL connection (whose record carries no
  // provider kind), or the STS identity call an Athena or DynamoDB client
  // makes before its own.
  it.each([
    ["dsql", "DbConnect", null],
    ["sts", "GetCallerIdentity", "tokenNotLoaded"],
  ])("reads Sign In as soon as a call finds the session gone (%s %s)", async (service, operation, providerKind) => {
    const { transport } = ssoShell();
    let valid = true;
    transport.on("check_sso_session", () =>
      ok(JSON.stringify(valid ? { is_valid: true, outcome: "usable", token_expires_at: "2026-03-01T20:00:00Z", renewable: true } : { is_valid: false, outcome: "signInRequired", renewable: false })),
    );
    render(<Chip profile="dev" />, { wrapper: providers(transport) });
    await advance(0);
    expect(chip().textContent).toContain("Connected");
    valid = false;
    const gone = { message: "x", userMessage: "the SSO session of profile dev has expired or is missing; sign in again", service, operation, failureKind: "credentials", providerKind };
    transport.emit("aws-call-failed", JSON.stringify({ record: { callId: "q", profile: "dev", phase: "failed", service, operation, error: gone } }));
    await advance(0);
    expect(chip().textContent).toContain("Sign In");
    expect(transport.callsOf("check_sso_session")).toBe(2);
  });

  it("a session check that cannot reach STS is not checked again by each call that gets through", async () => {
    const unreachable = '{"message":"x","userMessage":"Could not connect to https://sts.us-east-1.amazonaws.com","service":"sts","operation":"GetCallerIdentity","failureKind":"dispatch"}';
    const transport = new FakeTransport()
      .on("detect_auth_kind", () => ok('"keys"'))
      .on("check_auth_status", () => {
        transport.emit("aws-call-failed", JSON.stringify({ record: { callId: "s", profile: "dev", phase: "failed", service: "sts", operation: "GetCallerIdentity", error: JSON.parse(unreachable) } }));
        return err(unreachable);
      });
    render(<Chip profile="dev" />, { wrapper: providers(transport) });
    await advance(0);
    expect(transport.callsOf("check_auth_status")).toBe(1);
    // Two DSQL runs whose calls get through.
    for (const id of ["r1", "r2"]) {
      transport.emit("aws-call-finished", JSON.stringify({ record: { callId: id, profile: "dev", phase: "succeeded", service: "dsql", operation: "DbConnect" } }));
      await advance(0);
    }
    expect(transport.callsOf("check_auth_status")).toBe(1);
  });

  it("a check with the network down and an expired token reads Can't check", async () => {
    const transport = new FakeTransport()
      .on("detect_auth_kind", () => ok('"sso"'))
      .on("check_sso_session", () => err('{"message":"x","userMessage":"offline","service":"sso","operation":"ListAccounts","failureKind":"dispatch"}'));
    render(<Chip profile="dev" />, { wrapper: providers(transport) });
    await advance(0);
    expect(chip().textContent).toContain("Can't check");
  });
});

describe("the MFA chip", () => {
  function mfaShell(completeAnswer: () => string) {
    let valid = false;
    const transport = new FakeTransport()
      .on("detect_auth_kind", () => ok('"mfa"'))
      .on("check_auth_status", () =>
        ok(JSON.stringify({ is_valid: valid, mfa_serial: "arn:aws:iam::1:mfa/me", error: valid ? null : "mfa_required" })),
      )
      .on("get_aws_config_path", () => ok('"/home/u/.aws/config"'))
      .on("list_aws_profiles", () => ok("[]"))
      .on("complete_mfa_login", () => {
        const answer = completeAnswer();
        if (answer.includes('"is_valid":true')) valid = true;
        return answer;
      });
    return transport;
  }

  it("takes a code in its pop-over and turns Connected", async () => {
    const transport = mfaShell(() => ok('{"is_valid":true}'));
    render(<Chip profile="ops" />, { wrapper: providers(transport) });
    await advance(0);
    expect(chip().textContent).toContain("Disconnected - MFA required");
    fireEvent.click(chip());
    await advance(0);
    expect(screen.getByText("Enter MFA for Device: arn:aws:iam::1:mfa/me")).toBeTruthy();
    const field = screen.getByPlaceholderText("123456") as HTMLInputElement;
    const submit = screen.getByRole("button", { name: "Submit" }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: "12345" } });
    expect(submit.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "123456" } });
    fireEvent.click(submit);
    await advance(0);
    expect(argsOf(transport, "complete_mfa_login")[0]).toMatchObject({ profileName: "ops", tokenCode: "123456" });
    expect(chip().textContent).toContain("Connected");
    expect(screen.queryByTestId("session-chip-popover")).toBeNull();
  });

  // As the onboarding's MFA panel does: a refused code keeps the pop-over
  // with the reason beside the field, ready for the next code.
  it("keeps the pop-over open with the reason when AWS refuses the code", async () => {
    const transport = mfaShell(() => ok('{"is_valid":false,"error":"MultiFactorAuthentication failed with invalid MFA one time pass code."}'));
    render(<Chip profile="ops" />, { wrapper: providers(transport) });
    await advance(0);
    fireEvent.click(chip());
    await advance(0);
    const field = screen.getByPlaceholderText("123456") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "654321" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await advance(0);
    expect(screen.getByTestId("session-chip-popover")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("That code didn’t work. Wait for the next code in your authenticator and try again.");
    expect(field.value).toBe("");
    expect(document.activeElement).toBe(field);
    fireEvent.click(screen.getByRole("button", { name: "Show AWS error" }));
    expect(screen.getByText("MultiFactorAuthentication failed with invalid MFA one time pass code.")).toBeTruthy();
    expect(chip().textContent).toContain("Disconnected - MFA required");
  });

  // A code on its way cannot be called back: Escape leaves the pop-over
  // until AWS has answered, so nothing looks cancelled that goes on.
  it("does not close while a code is being submitted", async () => {
    let answer: (text: string) => void = () => {};
    const transport = mfaShell(() => "");
    transport.on("complete_mfa_login", () => new Promise<string>((resolve) => (answer = resolve)));
    render(<Chip profile="ops" />, { wrapper: providers(transport) });
    await advance(0);
    fireEvent.click(chip());
    await advance(0);
    fireEvent.change(screen.getByPlaceholderText("123456"), { target: { value: "123456" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await advance(0);
    expect(chip().textContent).toContain("Submitting…");
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await advance(0);
    expect(screen.getByTestId("session-chip-popover")).toBeTruthy();
    answer(ok('{"is_valid":false,"error":"bad code"}'));
    await advance(0);
    expect(screen.getByRole("alert").textContent).toContain("That code didn’t work.");
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await advance(0);
    expect(screen.queryByTestId("session-chip-popover")).toBeNull();
  });

  it("reads Can't check, not Invalid, when the credentials check cannot reach AWS", async () => {
    const transport = new FakeTransport()
      .on("detect_auth_kind", () => ok('"access"'))
      .on("check_auth_status", () =>
        ok(JSON.stringify({ is_valid: false, error: "dispatch failure", failure: { message: "dispatch failure", userMessage: "Could not reach AWS STS", service: "sts", operation: "GetCallerIdentity", failureKind: "dispatch" } })),
      );
    render(<Chip profile="keys" />, { wrapper: providers(transport) });
    await advance(0);
    expect(chip().textContent).toContain("Can't check");
    expect(chip().getAttribute("data-state")).toBe("unknown");
  });

  it("keeps the pop-over open with the code when the command itself fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const transport = mfaShell(() => err('"dispatch failure"'));
    render(<Chip profile="ops" />, { wrapper: providers(transport) });
    await advance(0);
    fireEvent.click(chip());
    await advance(0);
    fireEvent.change(screen.getByPlaceholderText("123456"), { target: { value: "123456" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await advance(0);
    expect((screen.getByPlaceholderText("123456") as HTMLInputElement).value).toBe("123456");
    expect(screen.getByRole("alert").textContent).toBe("dispatch failure");
    expect(screen.getByRole("button", { name: "Submit" })).toBeTruthy();
    expect(chip().textContent).toContain("Disconnected - MFA required");
  });
});
