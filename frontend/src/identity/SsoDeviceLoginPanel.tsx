import { useEffect, useRef, useState } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import { DeviceLoginMachine, type DeviceLoginScope, type DeviceLoginState } from "./deviceLogin";
import { countdownText, newAuthFlowId, timeLeftUntil, useNow } from "./display";
import { Button, CopyButton, ErrorToggle, LinkRow, Message, panelDetail, StatusLine, StepList, type Step } from "./panelParts";

const IDLE: DeviceLoginState = { phase: "idle", login: null, failure: null };

// IAM Identity Center sign-in by device code for one profile.
export function useSsoDeviceLogin(profileName: string, scope: DeviceLoginScope = {}) {
  const ipc = useIpc();
  const [state, setState] = useState<DeviceLoginState>(IDLE);
  const machine = useRef<DeviceLoginMachine | null>(null);
  const { flowId, tabId } = scope;
  useEffect(() => {
    const created = new DeviceLoginMachine(ipc, profileName, { flowId, tabId }, setState);
    machine.current = created;
    setState(IDLE);
    return () => created.dispose();
  }, [ipc, profileName, flowId, tabId]);
  return {
    phase: state.phase,
    login: state.login,
    failure: state.failure,
    start: () => void machine.current?.start(),
    cancel: () => machine.current?.cancel(),
  };
}

export interface SsoDeviceLoginPanelProps {
  profileName: string;
  tabId?: string;
  error?: string | null;
  onSignedIn?: () => void;
  renew?: boolean;
  onCancel?: () => void;
}

export function SsoDeviceLoginPanel({ profileName, tabId, error, onSignedIn, renew = false, onCancel }: SsoDeviceLoginPanelProps) {
  const [flowId] = useState(() => newAuthFlowId(profileName));
  const login = useSsoDeviceLogin(profileName, { flowId, tabId });
  const { phase, failure } = login;
  const info = login.login;
  const detail = panelDetail(profileName, "IAM Identity Center");

  const signedInCallback = useRef(onSignedIn);
  signedInCallback.current = onSignedIn;
  useEffect(() => {
    if (phase === "signedIn") signedInCallback.current?.();
  }, [phase]);

  // In renew mode the sign-in starts once, when the panel is first shown.
  const renewAtFirstShow = useRef(renew);
  const startRef = useRef(login.start);
  startRef.current = login.start;
  useEffect(() => {
    if (renewAtFirstShow.current) startRef.current();
  }, []);

  const ticking = phase === "waiting" && Boolean(info?.expiresAt);
  const now = useNow(1_000, ticking);

  const cancel = () => {
    login.cancel();
    if (renew) onCancel?.();
  };

  if (phase === "idle" || phase === "starting") {
    if (renew) {
      return (
        <div className="flex flex-col gap-1" data-testid="sso-device-panel">
          <StatusLine
            tone={phase === "starting" ? "active" : "warning"}
            title={phase === "starting" ? "Renewing session…" : "Session renewal stopped"}
            detail={detail}
            actions={
              <>
                {phase !== "starting" && <Button onClick={login.start}>Try again</Button>}
                {onCancel && <Button onClick={cancel}>Cancel</Button>}
              </>
            }
          />
          <Message text={failure?.message} />
        </div>
      );
    }
    return (
      <div className="flex flex-col gap-1" data-testid="sso-device-panel">
        <StatusLine
          tone="error"
          title="Signed out"
          detail={detail}
          actions={
            <Button busy={phase === "starting"} disabled={phase === "starting"} onClick={login.start}>
              Sign in with browser
            </Button>
          }
        />
        <Message text={failure?.message} />
        <ErrorToggle text={error} />
      </div>
    );
  }

  const signedIn = phase === "signedIn";
  const userCode = info?.userCode ?? null;
  const expiresIn = info?.expiresAt ? timeLeftUntil(info.expiresAt, now) : null;
  const steps: Step[] = [
    {
      state: "done",
      title: "Opened your IAM Identity Center portal",
      content:
        signedIn || !info ? undefined : (
          <>
            {info.browserOpened ? (
              <p>Didn’t open? Copy the link into your browser.</p>
            ) : (
              <p role="alert">Could not open your browser. Copy the sign-in link instead.</p>
            )}
            <LinkRow url={info.verificationUri} />
          </>
        ),
    },
    signedIn
      ? { state: "done", title: userCode ? "Confirmed the code in your browser" : "Approved access in your browser" }
      : userCode
        ? {
            state: "active",
            title: "Confirm this code and choose Allow",
            content: (
              <>
                <p className="font-mono text-lg tracking-[0.3em]" aria-label={`Verification code ${userCode}`}>
                  {userCode}
                </p>
                <CopyButton text={userCode} label="Copy code" />
                <p>
                  {"Only approve if the browser shows the same code." +
                    (expiresIn !== null ? ` Expires in ${countdownText(expiresIn)}.` : "")}
                </p>
              </>
            ),
          }
        : { state: "active", title: "Approve access in your browser", content: <p>This updates on its own when you finish.</p> },
    { state: signedIn ? "active" : "todo", title: signedIn ? "Connecting to AWS…" : "Connect to AWS" },
  ];
  return (
    <div className="flex flex-col gap-1" data-testid="sso-device-panel">
      <StatusLine
        tone="active"
        title={signedIn ? "Signed in. Checking connection…" : renew ? "Renewing session…" : "Signing in…"}
        detail={detail}
        actions={signedIn ? undefined : <Button onClick={cancel}>Cancel</Button>}
      />
      <Message text={failure?.message} />
      <StepList steps={steps} />
    </div>
  );
}
