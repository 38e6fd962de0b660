// The onboarding's credential check of one profile: whether it can be used
// now, and if not, which of ten problems stands in the way. It never throws.

import type { IpcClient } from "../lib/ipc/client";
import { classifyAwsFailure, commandErrorMessage, normalizeCommandError, type AwsFailureClass } from "../lib/ipc/errors";
import { isLocalEndpoint } from "../identity/display";
import type { AuthStatus, AwsProfile, SsoSessionStatus } from "../lib/ipc/types/identity";

export type Problem =
  | "signedOut"
  | "mfaRequired"
  | "expired"
  | "denied"
  | "badKeys"
  | "clock"
  | "noCredentials"
  | "config"
  | "network"
  | "other";

export const PROBLEM_TEXT: Record<Problem, string> = {
  signedOut: "Not signed in",
  mfaRequired: "MFA code needed",
  expired: "Session expired",
  denied: "AWS denied access with these credentials",
  badKeys: "AWS does not recognize this access key",
  clock: "The secret access key is wrong, or this computer's clock is off",
  noCredentials: "No credentials found for this profile",
  config: "This profile's settings in the AWS files are not valid",
  network: "Could not reach AWS",
  other: "Could not check this profile's credentials",
};

export interface SignInCheck {
  problem: Problem | null;
  expiresAt: string | null;
  renewsAt: string | null;
  error: string | null;
  mfaSerial: string | null;
  identityArn: string | null;
  account: string | null;
  checkedAt: number;
}

// The kind of sign-in a profile uses, as the check reads it: a profile aimed
// at a local endpoint is "local" whatever its settings say; "" for no profile.
export function profileAuthKind(profile: AwsProfile | undefined): string {
  if (!profile) return "";
  if (isLocalEndpoint(profile.endpoint_url)) return "local";
  return profile.auth_kind ?? "access";
}

export const SIGN_IN_KINDS = ["sso", "mfa", "login"];

export function needsSignIn(authKind: string | null | undefined, problem: Problem | null): boolean {
  return (
    SIGN_IN_KINDS.includes(authKind ?? "") &&
    (problem === "signedOut" || problem === "mfaRequired" || problem === "expired" || problem === "noCredentials")
  );
}

export const ONBOARDING_SCOPE = { tabId: "onboarding", flowId: "onboarding-auth" } as const;

function classOf(failure: unknown): AwsFailureClass | null {
  if (failure === null || failure === undefined) return null;
  const normalized = normalizeCommandError(failure);
  return "failureKind" in normalized ? classifyAwsFailure(normalized) : null;
}

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

type Invoke = Pick<IpcClient, "invoke">;

export async function checkProfileSignIn(ipc: Invoke, profileName: string, authKind: string, now = Date.now): Promise<SignInCheck> {
  const result: SignInCheck = {
    problem: null,
    expiresAt: null,
    renewsAt: null,
    error: null,
    mfaSerial: null,
    identityArn: null,
    account: null,
    checkedAt: now(),
  };
  const args = { profileName, ...ONBOARDING_SCOPE };
  try {
    if (authKind === "local") return result;
    let sso: SsoSessionStatus | null = null;
    if (authKind === "sso") {
      sso = await ipc.invoke("check_sso_session", args);
      const failureMessage = sso.failure ? commandErrorMessage(sso.failure) : null;
      if (sso.outcome === "signInRequired") {
        return { ...result, problem: sso.failure || sso.token_expires_at ? "expired" : "signedOut", error: failureMessage };
      }
      if (sso.outcome === "unavailable") {
        return { ...result, problem: classOf(sso.failure) ?? "network", error: failureMessage };
      }
    }
    const status: AuthStatus = await ipc.invoke("check_auth_status", args);
    const identity = status.identity ?? null;
    const known = { ...result, mfaSerial: text(status.mfa_serial), identityArn: text(identity?.arn), account: text(identity?.account) };
    if (status.is_valid) {
      if (sso) {
        if (sso.token_expires_at && !sso.renewable) return { ...known, expiresAt: sso.token_expires_at };
        return { ...known, renewsAt: text(sso.token_expires_at) ?? text(status.expires_at) };
      }
      if (authKind === "login") return { ...known, renewsAt: text(status.expires_at) };
      return { ...known, expiresAt: text(status.expires_at) };
    }
    let problem: Problem = classOf(status.failure) ?? "other";
    if (sso) {
      if (needsSignIn("sso", problem)) problem = "other";
    } else if (status.error === "mfa_required") problem = "mfaRequired";
    return { ...known, problem, error: text(status.error), identityArn: null, account: null };
  } catch (failure) {
    return { ...result, problem: "other", error: commandErrorMessage(failure, "Could not check credentials.") };
  }
}

// When a sign-in that works now should be checked again: at its expiry (or
// renewal) time while that is ahead, else a minute after the check when it
// found a problem or a time already past; null when nothing will change.
export const RECHECK_AFTER_MS = 60_000;

export function nextCheckDue(authKind: string, check: SignInCheck): number | null {
  if (!SIGN_IN_KINDS.includes(authKind) || needsSignIn(authKind, check.problem)) return null;
  const at = Date.parse(check.expiresAt ?? check.renewsAt ?? "");
  if (Number.isFinite(at) && at > check.checkedAt) return at;
  if (check.problem !== null || Number.isFinite(at)) return check.checkedAt + RECHECK_AFTER_MS;
  return null;
}

// Profiles with the same key share one IAM Identity Center sign-in.
export function sessionKey(profile: AwsProfile | undefined): string | null {
  return profile?.sso_session_name || profile?.sso_start_url || null;
}

export function profilesSharingSession(profiles: readonly AwsProfile[], profile: AwsProfile | undefined): number {
  const key = sessionKey(profile);
  return key === null ? 1 : profiles.filter((p) => sessionKey(p) === key).length;
}
