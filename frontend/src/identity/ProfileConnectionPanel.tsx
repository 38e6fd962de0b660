import { type UseQueryResult } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";

import { AwsLoginPanel } from "./AwsLoginPanel";
import { useAwsSession, useCallerIdentity, useProfileSession } from "./AwsSessionProvider";
import { authKindLabel } from "./display";
import { IdentityStatusRow, RecheckButton } from "./IdentityStatusRow";
import { MfaCodePanel } from "./MfaCodePanel";
import { ErrorToggle, Spinner, StatusLine } from "./panelParts";
import { deriveProfileAuthState, type ProfileAuthState } from "./sessionRecords";
import { SsoDeviceLoginPanel } from "./SsoDeviceLoginPanel";
import type { CallerIdentity } from "../lib/ipc/types/identity";
import type { SessionRecord } from "./types";
import { useAwsProfiles } from "./useAwsProfiles";

export interface ProfileConnectionPanelProps {
  profileName: string;
  tabId?: string;
  sessionState?: SessionRecord | null;
  identityQuery?: UseQueryResult<CallerIdentity>;
  authState?: ProfileAuthState;
  isRefreshingAuth?: boolean;
  onRefreshAuth?: () => void;
  onAuthSuccess?: () => void;
}

// The profile's own session, identity and auth state, for a panel that was
// given none.
function useOwnConnection(profileName: string, tabId: string | undefined) {
  const session = useProfileSession(profileName, { tabId });
  const { checkSession } = useAwsSession();
  // A local profile signs nothing: there is no identity to ask STS for.
  const identityQuery = useCallerIdentity(profileName, tabId, { enabled: session?.isValid === true && session.authKind !== "local" });
  const authState = deriveProfileAuthState({
    selectedProfile: profileName,
    isLocalProfile: session?.authKind === "local",
    sessionState: session,
    identity: identityQuery.data ?? null,
    identityIsLoading: identityQuery.isLoading,
    identityIsFetching: identityQuery.isFetching,
    identityError: identityQuery.error,
    isRefreshing: false,
  });
  return {
    sessionState: session,
    identityQuery,
    authState,
    isRefreshingAuth: false,
    onRefreshAuth: () => checkSession(profileName, tabId),
  };
}

function OwnConnectionPanel(props: ProfileConnectionPanelProps) {
  const own = useOwnConnection(props.profileName, props.tabId);
  return <ConnectionView {...props} {...own} />;
}

// The status of one profile and the sign-in panel it needs. The embedding
// screen passes its session, identity query and auth state, or none of them
// and the panel builds its own.
export function ProfileConnectionPanel(props: ProfileConnectionPanelProps) {
  const { sessionState, identityQuery, authState, onRefreshAuth } = props;
  if (sessionState !== undefined && identityQuery && authState && onRefreshAuth) {
    return (
      <ConnectionView
        {...props}
        sessionState={sessionState}
        identityQuery={identityQuery}
        authState={authState}
        isRefreshingAuth={Boolean(props.isRefreshingAuth)}
        onRefreshAuth={onRefreshAuth}
      />
    );
  }
  return <OwnConnectionPanel {...props} />;
}

function ConnectionView({
  profileName,
  tabId,
  sessionState,
  identityQuery,
  authState,
  isRefreshingAuth,
  onRefreshAuth,
  onAuthSuccess,
}: Required<Pick<ProfileConnectionPanelProps, "profileName" | "identityQuery" | "authState" | "onRefreshAuth">> &
  Pick<ProfileConnectionPanelProps, "tabId" | "onAuthSuccess"> & { sessionState: SessionRecord | null; isRefreshingAuth: boolean }) {
  const { completeMfaLogin } = useAwsProfiles();
  const key = `${tabId ?? "unscoped"}:${profileName}`;
  const [renewing, setRenewing] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const [ssoShownFor, setSsoShownFor] = useState<string | null>(null);

  useEffect(() => {
    setRenewing(false);
    setPending(null);
  }, [key]);

  const successCallback = useRef(onAuthSuccess);
  successCallback.current = onAuthSuccess;
  useEffect(() => {
    if (pending === key && authState.status === "connected") {
      setPending(null);
      successCallback.current?.();
    }
  }, [pending, key, authState.status]);

  const signedIn = () => {
    setRenewing(false);
    setPending(key);
    onRefreshAuth();
    void identityQuery.refetch();
  };

  const kind = sessionState?.authKind ?? "sso";
  const valid = sessionState?.isValid === true;
  const showSso = kind === "sso" && !valid && (sessionState?.signIn !== "unknown" || ssoShownFor === key);
  useEffect(() => {
    if (showSso && ssoShownFor !== key) setSsoShownFor(key);
  }, [showSso, ssoShownFor, key]);

  const recheck = <RecheckButton busy={isRefreshingAuth} onClick={onRefreshAuth} />;
  const panelKey = `${key}:${renewing ? "renew" : "sign-in"}`;
  const detail = `${profileName} · ${authKindLabel(kind)}`;

  if (authState.status === "local") {
    return <StatusLine tone="success" title="Local profile" detail={profileName} />;
  }
  if (kind === "login" && (!valid || renewing)) {
    return (
      <AwsLoginPanel
        key={panelKey}
        profileName={profileName}
        tabId={tabId}
        error={sessionState?.error}
        renew={renewing}
        connectionCheckedAt={sessionState?.lastChecked}
        onSignedIn={signedIn}
        onCancel={() => setRenewing(false)}
      />
    );
  }
  if (kind === "mfa" && (!valid || renewing)) {
    return (
      <MfaCodePanel
        key={panelKey}
        profileName={profileName}
        tabId={tabId}
        mfaSerial={sessionState?.mfaSerial}
        error={sessionState?.error}
        completeMfaLogin={completeMfaLogin}
        variant={renewing ? "renew" : "steps"}
        onSignedIn={signedIn}
        onCancel={() => setRenewing(false)}
      />
    );
  }
  if (kind === "sso" && (showSso || renewing)) {
    return (
      <SsoDeviceLoginPanel
        key={panelKey}
        profileName={profileName}
        tabId={tabId}
        error={sessionState?.checkError ?? sessionState?.error}
        renew={renewing}
        onSignedIn={signedIn}
        onCancel={() => setRenewing(false)}
      />
    );
  }
  if (authState.status === "checking") {
    return <StatusLine tone="neutral" title="Verifying credentials…" detail={detail} actions={<Spinner label="Checking" />} />;
  }
  if (kind === "access" && !valid) {
    return (
      <div>
        <StatusLine tone="error" title="Invalid credentials" detail={detail} actions={recheck} />
        <ErrorToggle text={sessionState?.error} />
      </div>
    );
  }
  if (authState.status === "invalid") {
    return (
      <div>
        <StatusLine tone="error" title="Signed out" detail={detail} actions={recheck} />
        <ErrorToggle text={sessionState?.error} />
      </div>
    );
  }
  if (authState.status === "unknown") {
    return (
      <div>
        <StatusLine tone="warning" title="Could not check the sign-in" detail={detail} actions={recheck} />
        <ErrorToggle text={sessionState?.checkError} />
      </div>
    );
  }
  if (authState.status === "identity-unavailable") {
    return <StatusLine tone="warning" title="Identity unavailable" detail={detail} actions={recheck} />;
  }
  const renewLabel = kind === "mfa" ? "Enter a new code" : kind === "sso" || kind === "login" ? "Renew in browser" : null;
  return (
    <IdentityStatusRow
      authKind={kind}
      identityArn={identityQuery.data?.arn}
      account={identityQuery.data?.account}
      expiresAt={sessionState?.expiresAt}
      isRechecking={isRefreshingAuth}
      onRecheck={onRefreshAuth}
      onRenew={renewLabel ? () => setRenewing(true) : undefined}
      renewLabel={renewLabel ?? undefined}
    />
  );
}
