import { useEffect, useRef, useState } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import { AwsLoginFlow, EMPTY_LOGIN, isFinal, type AwsLoginCallbacks, type AwsLoginState } from "./awsLoginFlow";
import { countdownText, timeLeftUntil, useNow } from "./display";
import { Button, ErrorToggle, LinkRow, Message, panelDetail, StatusLine, StepList, type Step, type Tone } from "./panelParts";

export interface AwsLoginPanelProps {
  profileName: string;
  tabId?: string;
  connectionCheckedAt?: unknown;
  error?: string | null;
  renew?: boolean;
  autoStart?: boolean;
  onStart?: () => void;
  onFailed?: () => void;
  onCancel?: () => void;
  onSignedIn?: () => void;
}

const DETAIL_KIND = "AWS Login";

export function AwsLoginPanel(props: AwsLoginPanelProps) {
  const { profileName, tabId, connectionCheckedAt, error, renew = false, autoStart = false } = props;
  const ipc = useIpc();
  const latest = useRef<AwsLoginCallbacks>({});
  latest.current = {
    onStart: props.onStart,
    onFailed: props.onFailed,
    onCancel: props.onCancel,
    onSignedIn: props.onSignedIn,
    connectionCheckedAt: () => connectionCheckedAt,
  };
  const [state, setState] = useState<AwsLoginState>(EMPTY_LOGIN);
  const [flow, setFlow] = useState<AwsLoginFlow | null>(null);

  // One attempt per profile and tab; a new profile clears everything and
  // cancels a flow that is still running.
  useEffect(() => {
    const machine = new AwsLoginFlow(ipc, profileName, tabId, () => latest.current, setState);
    setState(EMPTY_LOGIN);
    setFlow(machine);
    return () => machine.dispose();
  }, [ipc, profileName, tabId]);

  // Renew mode starts once when first shown; autoStart starts when first
  // shown and whenever it turns true.
  const renewAtFirstShow = useRef(renew);
  const autoStarted = useRef<AwsLoginFlow | null>(null);
  useEffect(() => {
    if (!flow) return;
    const first = autoStarted.current !== flow;
    autoStarted.current = flow;
    if ((first && renewAtFirstShow.current) || autoStart) void flow.start("browser");
  }, [flow, autoStart]);

  useEffect(() => {
    flow?.connectionChecked(connectionCheckedAt);
  }, [flow, connectionCheckedAt]);

  const held = state.flow;
  const succeeded = held?.phase === "succeeded";
  const active = ((held !== null && !isFinal(held)) || succeeded) && state.authorizationUrl !== null;
  const mode = held?.mode ?? "browser";
  const pastWaiting = held !== null && held.phase !== "waiting";
  const ticking = active && !succeeded && Boolean(held?.expiresAt);
  const now = useNow(1_000, ticking);
  const detail = panelDetail(profileName, DETAIL_KIND);

  if (!flow) return null;

  if (!active) {
    const problem = Boolean(state.message) || state.failedMode !== null || isFinal(held);
    let tone: Tone = "error";
    let title = "Signed out";
    if (renew) {
      if (!problem || state.busy) title = "Renewing session…";
      else if (held?.phase === "failed") title = "Session renewal failed";
      else if (held?.phase === "timedOut") title = "Session renewal timed out";
      else title = "Session renewal stopped";
      tone = held?.phase === "failed" ? "error" : problem ? "warning" : "active";
    }
    return (
      <div className="flex flex-col gap-1" data-testid="aws-login-panel">
        <StatusLine
          tone={tone}
          title={title}
          detail={detail}
          actions={
            <>
              {state.failedMode === "browser" && (
                <Button disabled={state.busy} onClick={() => void flow.start("code")}>
                  Use a code instead
                </Button>
              )}
              <Button busy={state.busy} disabled={state.busy} onClick={() => void flow.start("browser")}>
                Sign in with browser
              </Button>
              {renew && props.onCancel && <Button onClick={() => void flow.cancel()}>Cancel</Button>}
            </>
          }
        />
        <Message text={state.message} />
        <ErrorToggle text={error} />
      </div>
    );
  }

  const expiresIn = held?.expiresAt ? timeLeftUntil(held.expiresAt, now) : null;
  const waitingText =
    state.busy || pastWaiting
      ? "Completing sign-in with AWS…"
      : "This updates on its own when you finish." + (expiresIn !== null ? ` Expires in ${countdownText(expiresIn)}.` : "");
  const codeForm = (
    <form
      className="mt-1 flex flex-col gap-1"
      onSubmit={(e) => {
        e.preventDefault();
        void flow.submitCode();
      }}
    >
      <label className="flex flex-col gap-0.5 text-xs">
        <span>AWS authorization code</span>
        <input
          type="password"
          className="ph-no-capture rounded border px-1 font-mono"
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          data-ph-no-capture=""
          placeholder="Paste the code AWS shows you"
          value={state.code}
          disabled={state.busy || held?.phase !== "waiting"}
          onChange={(e) => flow.setCode(e.target.value)}
        />
      </label>
      <span>
        <Button type="submit" disabled={state.busy || held?.phase !== "waiting" || !state.code.trim()}>
          Submit code
        </Button>
      </span>
    </form>
  );
  const steps: Step[] = [
    {
      state: "done",
      title: "Opened AWS sign-in in your browser",
      content: succeeded ? undefined : (
        <>
          <p>
            {mode === "code"
              ? "Open this link on any device, sign in, then paste the code AWS shows you."
              : "Didn’t open? Copy the link into a browser signed in to AWS."}
          </p>
          <LinkRow url={state.authorizationUrl as string} />
        </>
      ),
    },
    {
      state: succeeded ? "done" : "active",
      title: mode === "code" ? "Paste the code from AWS" : "Waiting for you to sign in",
      content: succeeded ? undefined : (
        <>
          <p>{waitingText}</p>
          {mode === "code" ? (
            codeForm
          ) : (
            <details
              open={state.showCodeEntry}
              onToggle={(e) => flow.showCodeEntry((e.currentTarget as HTMLDetailsElement).open)}
            >
              <summary className="cursor-pointer">Finished on another device? Enter a code</summary>
              <p>AWS can show you a code to paste here instead.</p>
              <Button disabled={state.busy || pastWaiting} onClick={() => void flow.start("code")}>
                Use a code instead
              </Button>
            </details>
          )}
        </>
      ),
    },
    { state: succeeded ? "active" : "todo", title: succeeded ? "Connecting to AWS…" : "Connect to AWS" },
  ];
  return (
    <div className="flex flex-col gap-1" data-testid="aws-login-panel">
      <StatusLine
        tone="active"
        title={succeeded ? "Signed in. Checking connection…" : renew ? "Renewing session…" : "Signing in…"}
        detail={detail}
        actions={succeeded ? undefined : <Button onClick={() => void flow.cancel()}>Cancel</Button>}
      />
      <Message text={state.message} />
      <StepList steps={steps} />
    </div>
  );
}
