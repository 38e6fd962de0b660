import { classifyAwsFailure, commandErrorMessage, normalizeCommandError } from "../lib/ipc/errors";
import type { AuthStatus, CallerIdentity, CompleteSsoLoginReply, SsoSessionStatus } from "../lib/ipc/types/identity";
import type { SessionRecord } from "./types";

// How session records follow from check answers: pure functions of the
// previous record, the answer and the time.

export const SCHEDULED_PASS_MS = 60_000;
export const FOCUS_PASS_THROTTLE_MS = 1_000;
export const RENEW_WINDOW_MS = 300_000;

const idle = { status: "idle" } as const;

function baseRecord(profileName: string, now: number): SessionRecord {
  return {
    profileName,
    authKind: "sso",
    isValid: false,
    signIn: "unknown",
    mfaSerial: null,
    expiresAt: null,
    tokenExpiresAt: null,
    renewable: false,
    error: null,
    checkError: null,
    accounts: null,
    lastChecked: now,
    authentication: idle,
  };
}

function tokenStillValid(record: SessionRecord | undefined, now: number): boolean {
  if (!record?.tokenExpiresAt) return false;
  const at = Date.parse(record.tokenExpiresAt);
  return !Number.isNaN(at) && at > now;
}

export function recordFromSsoCheck(
  profileName: string,
  previous: SessionRecord | undefined,
  result: SsoSessionStatus,
  now: number,
): SessionRecord {
  const base = { ...baseRecord(profileName, now), authentication: previous?.authentication ?? idle };
  if (result.outcome === "unavailable") {
    // No answer: a token we know to be good keeps the profile usable.
    const stillConnected = previous?.signIn === "connected" && tokenStillValid(previous, now);
    return {
      ...base,
      isValid: stillConnected,
      signIn: stillConnected ? "connected" : "unknown",
      expiresAt: previous?.expiresAt ?? null,
      tokenExpiresAt: previous?.tokenExpiresAt ?? null,
      renewable: previous?.renewable ?? false,
      accounts: previous?.accounts ?? null,
      checkError: commandErrorMessage(result.failure ?? null, "Could not check the sign-in."),
    };
  }
  const usable = result.outcome === "usable";
  const tokenExpiresAt = usable ? (result.token_expires_at ?? null) : null;
  return {
    ...base,
    isValid: usable,
    signIn: usable ? "connected" : "required",
    tokenExpiresAt,
    expiresAt: result.renewable ? null : tokenExpiresAt,
    renewable: result.renewable,
    checkError: null,
    accounts: result.accounts ?? null,
  };
}

// The text of a failure that says AWS could not be reached (no connection,
// a name that does not resolve, a time-out), or null for any other failure:
// such a failure tells nothing about the credentials themselves.
export function unreachableFailure(error: unknown): string | null {
  if (error === null || error === undefined) return null;
  const normalized = normalizeCommandError(error);
  if (!("failureKind" in normalized) || classifyAwsFailure(normalized) !== "network") return null;
  return normalized.userMessage || normalized.message;
}

// A call failed because the profile's credentials are gone (an expired or
// missing session): its sign-in is checked again at once. A DSQL connection
// tells only that its credentials could not be resolved.
export function signedOutFailure(error: unknown): boolean {
  if (error === null || error === undefined) return false;
  const normalized = normalizeCommandError(error);
  if (!("failureKind" in normalized)) return false;
  if (normalized.failureKind === "credentials") return true;
  const kind = classifyAwsFailure(normalized);
  return kind === "expired" || kind === "noCredentials";
}

// A record after a call of its profile could not reach AWS: not "connected"
// any more but unknown, with the call's failure as the reason. A signed-out
// record stays signed out.
export function withCallFailure(record: SessionRecord, failure: string): SessionRecord {
  if (record.signIn === "required") return record;
  return { ...record, signIn: "unknown", checkError: failure };
}

export function recordFromAuthStatus(
  profileName: string,
  kind: string,
  previous: SessionRecord | undefined,
  result: AuthStatus,
  now: number,
): SessionRecord {
  // A check that could not reach AWS does not make the credentials invalid.
  const unreachable = result.is_valid ? null : unreachableFailure(result.failure);
  return {
    ...baseRecord(profileName, now),
    authKind: kind,
    isValid: result.is_valid,
    signIn: result.is_valid ? "connected" : unreachable !== null ? "unknown" : "required",
    checkError: unreachable,
    mfaSerial: result.mfa_serial ?? null,
    expiresAt: result.expires_at ?? null,
    error: result.error ?? null,
    authentication: previous?.authentication ?? idle,
  };
}

export function recordFromCheckFailure(
  profileName: string,
  kind: string | null,
  previous: SessionRecord | undefined,
  error: unknown,
  now: number,
): SessionRecord {
  return {
    ...(previous ?? baseRecord(profileName, now)),
    authKind: kind ?? previous?.authKind ?? "sso",
    error: commandErrorMessage(error, "Could not check credentials. Please try again."),
    isValid: false,
    signIn: "required",
    accounts: null,
    lastChecked: now,
    authentication: previous?.authentication ?? idle,
  };
}

export function recordFromSsoSignIn(
  profileName: string,
  previous: SessionRecord | undefined,
  reply: CompleteSsoLoginReply,
  now: number,
): SessionRecord {
  const tokenExpiresAt = reply.tokenExpiresAt ?? null;
  return {
    ...(previous ?? baseRecord(profileName, now)),
    authKind: "sso",
    signIn: "connected",
    isValid: true,
    tokenExpiresAt,
    renewable: reply.renewable,
    expiresAt: reply.renewable ? null : tokenExpiresAt,
    checkError: null,
    authentication: idle,
    lastChecked: now,
  };
}

export interface PassPlan {
  // Connected records whose token ended unseen: marked "unknown" first.
  expired: string[];
  // Every profile that gets a new check (the expired ones included).
  check: string[];
}

// What one freshness pass does. A scheduled pass leaves healthy sessions
// alone; an unscheduled one (focus, visibility, profiles changed) checks
// every IAM Identity Center record.
export function planPass(records: Iterable<SessionRecord>, now: number, scheduled: boolean): PassPlan {
  const plan: PassPlan = { expired: [], check: [] };
  for (const record of records) {
    if (record.authKind !== "sso") continue;
    const left = record.tokenExpiresAt ? Date.parse(record.tokenExpiresAt) - now : Number.NaN;
    if (record.signIn === "connected" && !Number.isNaN(left) && left <= 0) {
      plan.expired.push(record.profileName);
      plan.check.push(record.profileName);
      continue;
    }
    if ((!Number.isNaN(left) && left <= RENEW_WINDOW_MS) || record.checkError || !scheduled) {
      plan.check.push(record.profileName);
    }
  }
  return plan;
}

export type ProfileAuthStatus =
  | "idle"
  | "local"
  | "checking"
  | "unknown"
  | "invalid"
  | "identity-unavailable"
  | "connected";

export interface ProfileAuthState {
  status: ProfileAuthStatus;
  canDiscover: boolean;
  shouldFetchIdentity: boolean;
}

export interface ProfileAuthInputs {
  selectedProfile: string | null | undefined;
  isLocalProfile: boolean;
  sessionState: SessionRecord | null | undefined;
  identity: CallerIdentity | null | undefined;
  identityIsLoading: boolean;
  identityIsFetching: boolean;
  identityError: unknown;
  isRefreshing: boolean;
}

// The status of one profile on the discovery settings, first matching rule.
export function deriveProfileAuthState(input: ProfileAuthInputs): ProfileAuthState {
  const state = (status: ProfileAuthStatus, canDiscover: boolean, shouldFetchIdentity: boolean) => ({
    status,
    canDiscover,
    shouldFetchIdentity,
  });
  if (!input.selectedProfile) return state("idle", false, false);
  if (input.isLocalProfile) return state("local", true, false);
  const session = input.sessionState;
  if (input.isRefreshing || !session) return state("checking", false, false);
  if (session.signIn === "unknown") return state("unknown", false, false);
  if (!session.isValid) return state("invalid", false, false);
  const fetchIdentity = session.isValid === true;
  if (input.identityIsLoading || input.identityIsFetching) return state("checking", false, fetchIdentity);
  if (input.identityError || !input.identity?.arn) return state("identity-unavailable", false, fetchIdentity);
  return state("connected", true, fetchIdentity);
}
