// The onboarding's own IAM Identity Center sign-in: one compact card under a
// profile's row that starts the device sign-in at once and talks about the
// session (not the profile), since one sign-in covers every profile of it.

import { useEffect, useRef, type ReactNode } from "react";

import type { DeviceLoginFailure } from "../identity/deviceLogin";
import { countdownText, timeLeftUntil, useNow } from "../identity/display";
import { CopyButton } from "../identity/panelParts";
import { useSsoDeviceLogin } from "../identity/SsoDeviceLoginPanel";
import { ONBOARDING_SCOPE } from "./checkProfileSignIn";

export interface SsoInlineSignInProps {
  profileName: string;
  sessionName: string | null;
  // The check said the session expired (else: there is none yet).
  expired: boolean;
  // Profiles that share this profile's session key, itself included.
  sharedProfiles: number;
  // A further line for the note (the discovery step's kept clusters).
  extraNote?: string | null;
  onStart?: () => void;
  // The browser step has begun: the sign-in page is open (or its link shown).
  onWaiting?: () => void;
  onSignedIn: () => void;
  onFailed?: (failure: DeviceLoginFailure) => void;
  onCancel: () => void;
}

export function ssoSignInNote(sessionName: string | null, expired: boolean, sharedProfiles: number): string {
  const s = sessionName || "IAM Identity Center";
  const head = expired ? `The ${s} session has expired.` : `No ${s} session on this computer yet.`;
  return sessionName && sharedProfiles > 1 ? `${head} One sign-in covers all ${sharedProfiles} ${sessionName} profiles.` : head;
}

export function SsoInlineSignIn({ profileName, sessionName, expired, sharedProfiles, extraNote, onStart, onWaiting, onSignedIn, onFailed, onCancel }: SsoInlineSignInProps) {
  const login = useSsoDeviceLogin(profileName, { flowId: ONBOARDING_SCOPE.flowId, tabId: ONBOARDING_SCOPE.tabId });
  const { phase, failure } = login;
  const info = login.login;

  const callbacks = useRef({ onStart, onWaiting, onSignedIn, onFailed });
  callbacks.current = { onStart, onWaiting, onSignedIn, onFailed };
  const startRef = useRef(login.start);
  startRef.current = login.start;
  // Shown means asked for: the sign-in starts at once.
  useEffect(() => {
    callbacks.current.onStart?.();
    startRef.current();
  }, [profileName]);
  useEffect(() => {
    if (phase === "signedIn") callbacks.current.onSignedIn();
    if (phase === "waiting") callbacks.current.onWaiting?.();
  }, [phase]);
  useEffect(() => {
    if (failure) callbacks.current.onFailed?.(failure);
  }, [failure]);

  const ticking = phase === "waiting" && Boolean(info?.expiresAt);
  const now = useNow(1_000, ticking);

  const S: ReactNode = sessionName ? <span className="font-mono">{sessionName}</span> : "IAM Identity Center";
  const page = `the ${sessionName || "IAM Identity Center"} sign-in page`;
  const note = ssoSignInNote(sessionName, expired, sharedProfiles) + (extraNote ? ` ${extraNote}` : "");
  const cancel = () => {
    login.cancel();
    onCancel();
  };
  const cancelButton = (
    <button type="button" className="rounded border px-2 py-0.5 text-xs" onClick={cancel}>
      Cancel
    </button>
  );

  let body: ReactNode;
  if (phase === "signedIn") {
    body = <p role="status">Signed in to {S}</p>;
  } else if (failure && phase === "idle") {
    body = (
      <>
        <p role="alert" className="text-red-700 dark:text-red-400">
          {failure.message}
        </p>
        <div className="flex gap-2">
          <button
            type="button"
            className="rounded border px-2 py-0.5 text-xs"
            onClick={() => {
              callbacks.current.onStart?.();
              login.start();
            }}
          >
            Sign in again
          </button>
          {cancelButton}
        </div>
      </>
    );
  } else if (phase === "waiting" && info) {
    const left = info.expiresAt ? timeLeftUntil(info.expiresAt, now) : null;
    body = (
      <>
        <p className="font-semibold">Finish signing in to {S} in your browser</p>
        <p>{note}</p>
        <p>
          {info.browserOpened ? `Your browser opened ${page}. ` : `Could not open your browser. Copy the sign-in link and paste it into any browser to open ${page}. `}
          {info.userCode ? "Check that it shows this code, then choose Allow." : "Choose Allow there to finish."}
        </p>
        {info.userCode && (
          <p className="font-mono text-lg tracking-[0.3em]" aria-label={`Verification code ${info.userCode}`}>
            {info.userCode}
          </p>
        )}
        {left !== null && <p>Expires in {countdownText(left)}</p>}
        <div className="flex gap-2">
          <CopyButton text={info.verificationUri} label="Copy sign-in link" />
          {cancelButton}
        </div>
      </>
    );
  } else {
    body = (
      <>
        <p role="status">Opening the {S} sign-in page…</p>
        <div>{cancelButton}</div>
      </>
    );
  }
  return (
    <div className="mt-2 flex flex-col gap-1 rounded border border-sky-200 p-2 text-sm dark:border-sky-900" data-testid="sso-inline-sign-in">
      {body}
    </div>
  );
}
