// The session record the front end keeps per profile: what the last checks
// and sign-ins found, built from the back end's answers.

import type { SsoAccount } from "../lib/ipc/types/identity";

export type SignInState = "connected" | "required" | "unknown";

export type DeviceAuthentication =
  // `failure`: why the last sign-in from the chip ended without signing in
  // (it could not start, or timed out), shown at the chip until dismissed.
  | { status: "idle"; failure?: string }
  | {
      status: "linking";
      startedAt: number;
      clientId?: string;
      clientSecret?: string;
      deviceCode?: string;
      registrationExpiresAt?: string | null;
      // When the device code itself ends (earlier than the chip's own cap).
      codeExpiresAt?: string | null;
      // What the user confirms in the browser, and where: shown at the chip
      // so a browser that did not open can be given the link.
      userCode?: string | null;
      verificationUri?: string;
      browserOpened?: boolean;
    };

export interface SessionRecord {
  profileName: string;
  authKind: string;
  isValid: boolean;
  signIn: SignInState;
  mfaSerial: string | null;
  expiresAt: string | null;
  tokenExpiresAt: string | null;
  renewable: boolean;
  error: string | null;
  checkError: string | null;
  accounts: SsoAccount[] | null;
  lastChecked: number;
  authentication: DeviceAuthentication;
}
