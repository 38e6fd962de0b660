// The shapes the back end sends for profiles, credential checks and sign-ins.

export type AuthKind = "sso" | "access" | "mfa" | "local" | "login";

export interface AwsProfile {
  name: string;
  auth_kind?: string | null;
  region?: string | null;
  sso_session_name?: string | null;
  sso_start_url?: string | null;
  endpoint_url?: string | null;
  [key: string]: unknown;
}

export interface SsoAccount {
  account_name: string;
  account_id: string;
}

export type SsoOutcome = "usable" | "signInRequired" | "unavailable" | string;

export interface SsoSessionStatus {
  is_valid: boolean;
  outcome: SsoOutcome;
  token_expires_at?: string | null;
  renewable: boolean;
  accounts?: SsoAccount[] | null;
  failure?: unknown;
}

export interface CallerIdentity {
  user_id?: string | null;
  account?: string | null;
  arn?: string | null;
}

export interface AuthStatus {
  is_valid: boolean;
  error?: string | null;
  mfa_serial?: string | null;
  expires_at?: string | null;
  identity?: CallerIdentity | null;
  failure?: unknown;
}

export interface StartSsoLoginReply {
  clientId: string;
  clientSecret: string;
  deviceCode: string;
  verificationUri: string;
  userCode?: string | null;
  expiresAt?: string | null;
  registrationExpiresAt?: string | null;
}

export type SsoPollStatus = "pending" | "slowDown" | "signedIn" | "denied" | "expired" | "failed";

export interface PollSsoLoginReply {
  status: SsoPollStatus;
  error?: unknown;
}

export interface CompleteSsoLoginReply {
  tokenExpiresAt?: string | null;
  renewable: boolean;
}

export type LoginMode = "browser" | "code";
export type LoginPhase =
  | "waiting"
  | "exchanging"
  | "verifying"
  | "persisting"
  | "succeeded"
  | "failed"
  | "cancelled"
  | "timedOut";

export interface LoginFlowStatus {
  flowId: string;
  mode: LoginMode;
  phase: LoginPhase;
  expiresAt?: string | null;
  error?: string | null;
}

export interface StartLoginReply {
  flow: LoginFlowStatus;
  authorizationUrl: string;
}
