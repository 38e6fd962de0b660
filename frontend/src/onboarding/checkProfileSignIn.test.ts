import { describe, expect, it } from "vitest";

import { checkProfileSignIn, needsSignIn } from "./checkProfileSignIn";

type Ipc = Parameters<typeof checkProfileSignIn>[0];

const awsFailure = (awsErrorCode: string | null, extra: Record<string, unknown> = {}) => ({
  message: "m",
  userMessage: "u",
  service: "sts",
  operation: "GetCallerIdentity",
  failureKind: "service",
  awsErrorCode,
  ...extra,
});

function ipc(replies: Record<string, unknown>) {
  const calls: Array<[string, unknown]> = [];
  return {
    calls,
    invoke: (name: string, args: unknown) => {
      calls.push([name, args]);
      const reply = replies[name];
      return reply instanceof Error ? Promise.reject(reply.message) : Promise.resolve(reply);
    },
  };
}

describe("credential check", () => {
  it.each([
    ["sso", { check_sso_session: { outcome: "signInRequired", token_expires_at: "2030-01-01T00:00:00Z" } }, { problem: "expired" }],
    ["sso", { check_sso_session: { outcome: "signInRequired" } }, { problem: "signedOut" }],
    ["sso", { check_sso_session: { outcome: "unavailable" } }, { problem: "network" }],
    ["sso", { check_sso_session: { outcome: "usable", token_expires_at: "T1", renewable: false }, check_auth_status: { is_valid: true, identity: { arn: "arn:x", account: "1" } } }, { problem: null, expiresAt: "T1", identityArn: "arn:x" }],
    ["sso", { check_sso_session: { outcome: "usable", token_expires_at: "T1", renewable: true }, check_auth_status: { is_valid: true } }, { problem: null, renewsAt: "T1", expiresAt: null }],
    ["sso", { check_sso_session: { outcome: "usable" }, check_auth_status: { is_valid: false, failure: awsFailure("ExpiredToken") } }, { problem: "other" }],
    ["access", { check_auth_status: { is_valid: false, failure: awsFailure("AccessDenied") } }, { problem: "denied" }],
    ["access", { check_auth_status: { is_valid: false, failure: awsFailure("InvalidClientTokenId") } }, { problem: "badKeys" }],
    ["mfa", { check_auth_status: { is_valid: false, error: "mfa_required", mfa_serial: "arn:mfa" } }, { problem: "mfaRequired", mfaSerial: "arn:mfa" }],
    ["login", { check_auth_status: { is_valid: true, expires_at: "T2" } }, { problem: null, renewsAt: "T2" }],
    ["access", { check_auth_status: new Error("boom") }, { problem: "other", error: "boom" }],
    ["local", {}, { problem: null }],
  ])("%s %j", async (kind, replies, expected) => {
    const fake = ipc(replies);
    const result = await checkProfileSignIn(fake as unknown as Ipc, "p", kind, () => 42);
    expect(result).toMatchObject({ ...expected, checkedAt: 42 });
    for (const [, args] of fake.calls) expect(args).toEqual({ profileName: "p", flowId: "onboarding-auth", tabId: "onboarding" });
  });

  it("counts a problem as needing a sign-in only for sign-in kinds", () => {
    expect(needsSignIn("sso", "expired")).toBe(true);
    expect(needsSignIn("login", "noCredentials")).toBe(true);
    expect(needsSignIn("access", "expired")).toBe(false);
    expect(needsSignIn("mfa", "denied")).toBe(false);
  });
});
