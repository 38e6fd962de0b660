import { HoverCard, Popover } from "radix-ui";
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";

import { commandErrorMessage } from "../lib/ipc/errors";
import { AwsLoginPanel } from "./AwsLoginPanel";
import { useAwsSession } from "./AwsSessionProvider";
import { TIMED_OUT } from "./deviceLogin";
import { countdownText, mediumDateTime, useNow } from "./display";
import { MFA_CODE_LENGTH } from "./MfaCodePanel";
import { CopyButton, ErrorToggle, Spinner } from "./panelParts";
import type { SessionRecord } from "./types";
import { useAwsProfiles } from "./useAwsProfiles";

// The chip gives a device sign-in this long, or until the device code
// itself ends when that is sooner; its countdown shows the same deadline.
export const CHIP_SIGN_IN_CAP_MS = 120_000;
export const CHIP_ATTEMPT_MS = 5_000;

export function chipSignInDeadline(authentication: SessionRecord["authentication"]): number | null {
  if (authentication.status !== "linking") return null;
  const cap = authentication.startedAt + CHIP_SIGN_IN_CAP_MS;
  const code = authentication.codeExpiresAt ? Date.parse(authentication.codeExpiresAt) : Number.NaN;
  return Number.isNaN(code) ? cap : Math.min(cap, code);
}

export interface ProfileSessionChipProps {
  sessionStatus?: SessionRecord | null;
  style?: CSSProperties;
  onRefresh: () => void;
}

const CHIP =
  "inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs whitespace-nowrap disabled:cursor-default";
const CARD = "z-50 w-72 rounded border bg-white p-3 text-xs shadow dark:bg-neutral-900 dark:text-neutral-100";

function Badge({ children }: { children: ReactNode }) {
  return <span className="rounded bg-slate-100 px-1.5 py-0.5 text-[10px] dark:bg-neutral-800">{children}</span>;
}

function Hover({ trigger, children }: { trigger: ReactNode; children: ReactNode }) {
  return (
    <HoverCard.Root openDelay={300} closeDelay={150}>
      <HoverCard.Trigger asChild>{trigger}</HoverCard.Trigger>
      <HoverCard.Portal>
        <HoverCard.Content className={CARD} sideOffset={6} data-testid="session-chip-tooltip">
          {children}
        </HoverCard.Content>
      </HoverCard.Portal>
    </HoverCard.Root>
  );
}

export function ProfileSessionChip({ sessionStatus, style, onRefresh }: ProfileSessionChipProps) {
  if (!sessionStatus || sessionStatus.authKind === "sso") {
    return <SsoChip record={sessionStatus ?? null} style={style} onRefresh={onRefresh} />;
  }
  return <OtherChip record={sessionStatus} style={style} onRefresh={onRefresh} />;
}

// Why the user's last action at the chip failed, next to the chip (a
// hover card shows only while the pointer rests on it) until dismissed.
// A sign-in under way shows there too (`signIn`), for its code and link.
function FailureNote({ failure, onDismiss, signIn, children }: { failure: string | null; onDismiss: () => void; signIn?: ReactNode; children: ReactNode }) {
  const signingIn = failure === null && signIn !== undefined && signIn !== null;
  return (
    <Popover.Root open={failure !== null || signingIn} onOpenChange={(open) => !open && failure !== null && onDismiss()}>
      {children}
      <Popover.Portal>
        {signingIn ? (
          <Popover.Content className={CARD} sideOffset={6} data-testid="session-chip-sign-in" onOpenAutoFocus={(event) => event.preventDefault()}>
            {signIn}
          </Popover.Content>
        ) : (
          <Popover.Content
            className={`${CARD} border-red-300 dark:border-red-800`}
            sideOffset={6}
            data-testid="session-chip-failure"
            onOpenAutoFocus={(event) => event.preventDefault()}
          >
            <p role="alert" className="whitespace-pre-wrap [overflow-wrap:anywhere]">
              {failure}
            </p>
            <button type="button" className="mt-1 rounded border px-2 py-0.5" onClick={onDismiss}>
              Dismiss
            </button>
          </Popover.Content>
        )}
      </Popover.Portal>
    </Popover.Root>
  );
}

function SsoChip({ record, style, onRefresh }: { record: SessionRecord | null; style?: CSSProperties; onRefresh: () => void }) {
  const { startSsoLogin, cancelSsoLogin, completeSsoLogin, checkSession } = useAwsSession();
  const linking = record?.authentication.status === "linking";
  const state = linking ? "linking" : (record?.signIn ?? "unknown");
  const profile = record?.profileName ?? null;
  const deadline = record ? chipSignInDeadline(record.authentication) : null;
  const now = useNow(1_000, linking);

  // While linking, try to finish every 5 seconds until the deadline.
  const refresh = useRef(onRefresh);
  refresh.current = onRefresh;
  useEffect(() => {
    if (!linking || !profile || deadline === null) return;
    let stopped = false;
    const timer = setInterval(() => {
      if (Date.now() > deadline) {
        stopped = true;
        clearInterval(timer);
        cancelSsoLogin(profile, TIMED_OUT.message);
        return;
      }
      void completeSsoLogin(profile).then((signedIn) => {
        if (signedIn && !stopped) {
          stopped = true;
          clearInterval(timer);
          refresh.current();
        }
      });
    }, CHIP_ATTEMPT_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [linking, profile, deadline, cancelSsoLogin, completeSsoLogin]);

  let label: ReactNode;
  switch (state) {
    case "linking":
      label = (
        <>
          <Spinner /> Logging in...
        </>
      );
      break;
    case "connected":
      label = (
        <>
          <span className="h-2 w-2 rounded-full bg-emerald-500" aria-hidden /> Connected
        </>
      );
      break;
    case "unknown":
      label = record?.checkError ? "Can't check" : "Checking…";
      break;
    default:
      label = (
        <>
          <span className="h-2 w-2 animate-pulse rounded-full bg-amber-500" aria-hidden /> Sign In
        </>
      );
  }
  const click = () => {
    if (state === "linking") return;
    if (state === "required" && profile) void startSsoLogin(profile);
    else if (state === "unknown") {
      if (profile) checkSession(profile);
      else onRefresh();
    }
  };

  const authentication = record?.authentication;
  const failure = authentication?.status === "idle" ? (authentication.failure ?? null) : null;
  const trigger = (
    <Popover.Anchor asChild>
      <button type="button" className={CHIP} style={style} onClick={click} data-testid="session-chip" data-state={state}>
        {label}
      </button>
    </Popover.Anchor>
  );
  const dismiss = () => profile && cancelSsoLogin(profile);
  // From the click on, the sign-in has one layer beside the chip: the
  // device code and its link (as the other sign-in screens show them) once
  // the portal has answered, the deadline, and the one Cancel.
  const linkingNow = authentication?.status === "linking" ? authentication : null;
  const grant = linkingNow?.verificationUri ? linkingNow : null;
  const left = deadline === null ? null : Math.max(0, deadline - now);
  const signIn = linkingNow && profile && (
    <>
      {grant ? (
        <>
          <p className="font-medium">Finish signing in to AWS SSO in your browser</p>
          {grant.browserOpened === false ? (
            <p role="alert">Could not open your browser. Copy the sign-in link and paste it into any browser.</p>
          ) : (
            <p>Didn’t open? Copy the link into your browser.</p>
          )}
          {grant.userCode && (
            <>
              <p>Check that it shows this code, then choose Allow.</p>
              <p className="font-mono text-lg tracking-[0.3em]" aria-label={`Verification code ${grant.userCode}`}>
                {grant.userCode}
              </p>
            </>
          )}
        </>
      ) : (
        <p className="flex items-center gap-1 font-medium">
          <Spinner /> Opening the AWS SSO sign-in page…
        </p>
      )}
      {left !== null && <p>Expires in {countdownText(left)}</p>}
      <div className="mt-1 flex gap-2">
        {grant && <CopyButton text={grant.verificationUri!} label="Copy sign-in link" />}
        <button type="button" className="rounded border px-2 py-0.5" onClick={() => cancelSsoLogin(profile)}>
          Cancel
        </button>
      </div>
    </>
  );
  return (
    <FailureNote failure={failure} onDismiss={dismiss} signIn={signIn || null}>
      <SsoHover state={state} record={record} trigger={trigger} />
    </FailureNote>
  );
}

function SsoHover({ state, record, trigger }: { state: string; record: SessionRecord | null; trigger: ReactNode }) {
  const { startSsoLogin } = useAwsSession();
  const profile = record?.profileName ?? null;
  // A sign-in under way is told by its card alone: a hover card over it
  // would hide the code to compare and offer a second Cancel.
  if (state === "linking") return <>{trigger}</>;
  const heading = { connected: "AWS SSO Connected", unknown: "Sign-in not checked", required: "AWS SSO Signed out" }[
    state as "connected" | "unknown" | "required"
  ];
  const badge = { connected: "Connected", unknown: "Unknown", required: "Disconnected" }[
    state as "connected" | "unknown" | "required"
  ];
  return (
    <Hover trigger={trigger}>
      <p className="flex items-center justify-between gap-2 font-medium">
        {heading} <Badge>{badge}</Badge>
      </p>
      {state === "connected" && record?.expiresAt && (
        <p>
          Token expiration <span>{mediumDateTime(record.expiresAt)}</span>
        </p>
      )}
      {state === "connected" && record?.accounts && (
        <div>
          <p>Available accounts ({record.accounts.length})</p>
          <ul className="max-h-32 overflow-auto">
            {record.accounts.map((a) => (
              <li key={a.account_id}>
                <span className="block">{a.account_name}</span>
                <span className="block text-slate-500">{a.account_id}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {state === "required" && <p>Session has expired or is invalid. Click the button above to sign in.</p>}
      {state === "unknown" && (
        <>
          <p>
            {record?.checkError
              ? "Corvabel could not check the sign-in. It tries again each minute. Click the button above to check now."
              : "Corvabel is checking the sign-in."}
          </p>
          {record?.checkError && <p className="mt-1 [overflow-wrap:anywhere] text-red-700 dark:text-red-300">{record.checkError}</p>}
          {record && profile && (
            <button type="button" className="mt-1 rounded border px-2 py-0.5" onClick={() => void startSsoLogin(profile)}>
              Sign in
            </button>
          )}
        </>
      )}
      {record && <p className="mt-1 text-slate-500">Last checked: {mediumDateTime(record.lastChecked)}</p>}
    </Hover>
  );
}

function OtherChip({ record, style, onRefresh }: { record: SessionRecord; style?: CSSProperties; onRefresh: () => void }) {
  const { completeMfaLogin } = useAwsProfiles();
  const [open, setOpen] = useState(false);
  const [code, setCode] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [submitFailure, setSubmitFailure] = useState<string | null>(null);
  // AWS refused the last code (the answer's reason with it): the pop-over
  // stays, as the onboarding's MFA panel does, for the next code.
  const [refused, setRefused] = useState<{ error: string | null } | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const kind = record.authKind;
  const valid = record.isValid;
  // The last call could not reach AWS: neither connected nor known invalid.
  const unreachable = record.signIn === "unknown" && record.checkError !== null;

  const label = submitting
    ? "Submitting…"
    : unreachable
      ? "Can't check"
      : valid
        ? "Connected"
        : kind === "mfa"
          ? "Disconnected - MFA required"
          : kind === "login"
            ? "Disconnected - AWS Login"
            : "Invalid";
  const opens = !valid && !unreachable && (kind === "mfa" || kind === "login");

  const submit = async () => {
    const trimmed = code.trim();
    if (trimmed.length !== MFA_CODE_LENGTH || submitting) return;
    setSubmitting(true);
    setSubmitFailure(null);
    setRefused(null);
    let reply;
    try {
      reply = await completeMfaLogin(record.profileName, trimmed);
    } catch (failure) {
      // The command itself failed: keep the pop-over open with the code,
      // and say why.
      console.error("MFA verification failed");
      setSubmitFailure(commandErrorMessage(failure, "MFA verification failed. Please try again."));
      setSubmitting(false);
      return;
    }
    setSubmitting(false);
    setCode("");
    if (!reply.is_valid) {
      setRefused({ error: reply.error ?? null });
      field.current?.focus();
      return;
    }
    onRefresh();
    setOpen(false);
  };

  const chip = (
    <button
      type="button"
      className={CHIP}
      style={style}
      data-testid="session-chip"
      data-state={unreachable ? "unknown" : valid ? "connected" : "required"}
      onClick={() => (opens ? setOpen(true) : unreachable ? onRefresh() : undefined)}
    >
      <span className={`h-2 w-2 rounded-full ${unreachable ? "bg-amber-500" : valid ? "bg-emerald-500" : "bg-red-500"}`} aria-hidden />
      {label}
    </button>
  );
  const tooltip = (
    <>
      <p className="flex items-center justify-between gap-2 font-medium">
        {kind} — {record.profileName} <Badge>{unreachable ? "Unknown" : valid ? "Active" : "Inactive"}</Badge>
      </p>
      {unreachable && <p className="[overflow-wrap:anywhere]">{record.checkError}</p>}
      {!valid && !unreachable && kind === "access" && <p>Unable to validate credentials. Check Access Key / Secret.</p>}
      {!valid && kind === "login" && <p>{record.error || "Unable to connect with the current credentials"}</p>}
    </>
  );
  return (
    <Popover.Root
      open={open && opens}
      onOpenChange={(next) => {
        // A code on its way cannot be called back: the pop-over stays until
        // AWS has answered, rather than look cancelled while it signs in.
        if (!next && submitting) return;
        if (!next) setRefused(null);
        setOpen(next && opens);
      }}
    >
      <HoverCard.Root openDelay={300} closeDelay={150}>
        <HoverCard.Trigger asChild>
          <Popover.Anchor asChild>{chip}</Popover.Anchor>
        </HoverCard.Trigger>
        {!open && (
          <HoverCard.Portal>
            <HoverCard.Content className={CARD} sideOffset={6} data-testid="session-chip-tooltip">
              {tooltip}
            </HoverCard.Content>
          </HoverCard.Portal>
        )}
      </HoverCard.Root>
      <Popover.Portal>
        <Popover.Content className={`${CARD} w-96`} sideOffset={6} data-testid="session-chip-popover">
          {kind === "login" ? (
            <div className="flex flex-col gap-2">
              <AwsLoginPanel
                profileName={record.profileName}
                error={record.error}
                connectionCheckedAt={record.lastChecked}
                onSignedIn={onRefresh}
              />
              <span>
                <button type="button" className="rounded border px-2 py-0.5" onClick={onRefresh}>
                  Refresh
                </button>
              </span>
            </div>
          ) : (
            <form
              className="flex flex-col gap-2"
              onSubmit={(e) => {
                e.preventDefault();
                void submit();
              }}
            >
              <label className="flex flex-col gap-1">
                <span>{record.mfaSerial ? `Enter MFA for Device: ${record.mfaSerial}` : "Enter your 6-digit MFA code"}</span>
                <input
                  ref={field}
                  className="ph-no-capture rounded border px-1 font-mono"
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  autoCorrect="off"
                  spellCheck={false}
                  data-ph-no-capture=""
                  maxLength={MFA_CODE_LENGTH}
                  placeholder="123456"
                  value={code}
                  onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, MFA_CODE_LENGTH))}
                />
              </label>
              {refused && (
                <div>
                  <p role="alert" className="text-red-700 dark:text-red-300">
                    That code didn’t work. Wait for the next code in your authenticator and try again.
                  </p>
                  <ErrorToggle text={refused.error} />
                </div>
              )}
              <span>
                <button
                  type="submit"
                  className="rounded border px-2 py-0.5 disabled:opacity-50"
                  disabled={code.length !== MFA_CODE_LENGTH || submitting}
                >
                  {submitting ? "Submitting…" : "Submit"}
                </button>
              </span>
              {submitFailure && (
                <p role="alert" className="[overflow-wrap:anywhere] text-red-700 dark:text-red-300">
                  {submitFailure}
                </p>
              )}
            </form>
          )}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
