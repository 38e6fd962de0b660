import { describe, expect, it } from "vitest";

import {
  deriveProfileAuthState,
  planPass,
  recordFromAuthStatus,
  recordFromCheckFailure,
  recordFromSsoCheck,
  type ProfileAuthInputs,
} from "./sessionRecords";
import type { SessionRecord } from "./types";

const NOW = Date.parse("2026-03-01T12:00:00Z");
const at = (ms: number) => new Date(NOW + ms).toISOString();

function record(overrides: Partial<SessionRecord> = {}): SessionRecord {
  return {
    profileName: "dev",
    authKind: "sso",
    isValid: true,
    signIn: "connected",
    mfaSerial: null,
    expiresAt: null,
    tokenExpiresAt: at(3_600_000),
    renewable: true,
    error: null,
    checkError: null,
    accounts: [{ account_name: "dev", account_id: "111" }],
    lastChecked: NOW - 60_000,
    authentication: { status: "idle" },
    ...overrides,
  };
}

const networkDown = {
  message: "dispatch failure",
  userMessage: "Could not reach AWS.",
  service: "sso",
  operation: "ListAccounts",
  failureKind: "dispatch",
};

describe("the record after an IAM Identity Center check", () => {
  it.each([
    ["unavailable, token still valid", record(), "connected", true, "Could not reach AWS."],
    ["unavailable, token expired", record({ tokenExpiresAt: at(-1) }), "unknown", false, "Could not reach AWS."],
    ["unavailable, never checked", undefined, "unknown", false, "Could not reach AWS."],
  ])("%s", (_name, previous, signIn, isValid, checkError) => {
    const next = recordFromSsoCheck(
      "dev",
      previous,
      { is_valid: false, outcome: "unavailable", renewable: false, accounts: null, failure: networkDown },
      NOW,
    );
    expect(next).toMatchObject({ signIn, isValid, checkError });
    // What the previous check learned is kept.
    expect(next.tokenExpiresAt).toBe(previous?.tokenExpiresAt ?? null);
    expect(next.accounts).toEqual(previous?.accounts ?? null);
  });

  it("falls back to a fixed text when the failure has none", () => {
    const next = recordFromSsoCheck("dev", undefined, { is_valid: false, outcome: "unavailable", renewable: false }, NOW);
    expect(next.checkError).toBe("Could not check the sign-in.");
  });

  it.each([
    ["usable and renewable", "usable", true, "connected", at(3_000_000), null],
    ["usable, not renewable", "usable", false, "connected", at(3_000_000), at(3_000_000)],
    ["sign-in required", "signInRequired", false, "required", null, null],
  ])("%s", (_name, outcome, renewable, signIn, tokenExpiresAt, expiresAt) => {
    const next = recordFromSsoCheck(
      "dev",
      record({ checkError: "old", authentication: { status: "linking", startedAt: 5 } }),
      { is_valid: outcome === "usable", outcome, token_expires_at: at(3_000_000), renewable, accounts: null },
      NOW,
    );
    expect(next).toMatchObject({ signIn, tokenExpiresAt, expiresAt, renewable, checkError: null, lastChecked: NOW });
    expect(next.authentication).toEqual({ status: "linking", startedAt: 5 });
  });
});

describe("the record of other kinds", () => {
  it("takes validity, MFA device, expiry and error from the status", () => {
    const next = recordFromAuthStatus(
      "ops",
      "mfa",
      undefined,
      { is_valid: false, mfa_serial: "arn:aws:iam::1:mfa/me", error: "mfa_required" },
      NOW,
    );
    expect(next).toMatchObject({
      authKind: "mfa",
      signIn: "required",
      isValid: false,
      mfaSerial: "arn:aws:iam::1:mfa/me",
      error: "mfa_required",
      expiresAt: null,
      accounts: null,
    });
  });

  it("a failed check makes the profile signed out with the failure's text or a fallback", () => {
    expect(recordFromCheckFailure("ops", "access", undefined, networkDown, NOW)).toMatchObject({
      authKind: "access",
      signIn: "required",
      isValid: false,
      error: "Could not reach AWS.",
    });
    expect(recordFromCheckFailure("ops", null, record({ authKind: "login" }), undefined, NOW)).toMatchObject({
      authKind: "login",
      error: "Could not check credentials. Please try again.",
      accounts: null,
    });
  });
});

describe("a freshness pass", () => {
  const records = [
    record({ profileName: "soon", tokenExpiresAt: at(240_000) }),
    record({ profileName: "healthy", tokenExpiresAt: at(1_200_000) }),
    record({ profileName: "troubled", signIn: "unknown", isValid: false, checkError: "offline" }),
    record({ profileName: "ended", tokenExpiresAt: at(-1_000) }),
    record({ profileName: "keys", authKind: "access", tokenExpiresAt: null }),
  ];

  it("scheduled: re-checks tokens ending within 5 minutes, failed checks and ended tokens only", () => {
    expect(planPass(records, NOW, true)).toEqual({ expired: ["ended"], check: ["soon", "troubled", "ended"] });
  });

  it("unscheduled: re-checks every IAM Identity Center record", () => {
    expect(planPass(records, NOW, false).check).toEqual(["soon", "healthy", "troubled", "ended"]);
  });
});

describe("deriveProfileAuthState", () => {
  const base: ProfileAuthInputs = {
    selectedProfile: "dev",
    isLocalProfile: false,
    sessionState: record(),
    identity: { arn: "arn:aws:sts::1:assumed-role/A/b", account: "1" },
    identityIsLoading: false,
    identityIsFetching: false,
    identityError: null,
    isRefreshing: false,
  };
  it.each<[string, Partial<ProfileAuthInputs>, string, boolean, boolean]>([
    ["no profile", { selectedProfile: null }, "idle", false, false],
    ["local profile", { isLocalProfile: true, sessionState: null }, "local", true, false],
    ["refreshing", { isRefreshing: true }, "checking", false, false],
    ["no record yet", { sessionState: null }, "checking", false, false],
    ["check gave no answer", { sessionState: record({ signIn: "unknown", isValid: false }) }, "unknown", false, false],
    ["signed out", { sessionState: record({ signIn: "required", isValid: false }) }, "invalid", false, false],
    ["identity loading", { identityIsFetching: true }, "checking", false, true],
    ["identity failed", { identityError: new Error("x") }, "identity-unavailable", false, true],
    ["identity without arn", { identity: { account: "1" } }, "identity-unavailable", false, true],
    ["connected", {}, "connected", true, true],
  ])("%s", (_name, overrides, status, canDiscover, shouldFetchIdentity) => {
    expect(deriveProfileAuthState({ ...base, ...overrides })).toEqual({ status, canDiscover, shouldFetchIdentity });
  });
});
