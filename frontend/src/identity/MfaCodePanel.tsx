import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";

import { ErrorToggle, Message, panelDetail, Spinner, StatusLine, StepList, Button } from "./panelParts";
import type { AuthStatus } from "../lib/ipc/types/identity";

export const MFA_CODE_LENGTH = 6;

type Attempt = "none" | "signedIn" | "rejected" | "failed";

export interface MfaCodePanelProps {
  profileName: string;
  tabId?: string;
  mfaSerial?: string | null;
  error?: string | null;
  completeMfaLogin: (profileName: string, code: string, tabId?: string) => Promise<AuthStatus>;
  onSignedIn?: () => void;
  variant?: "steps" | "compact" | "renew";
  onCancel?: () => void;
}

const EMPTY = Array<string>(MFA_CODE_LENGTH).fill("");

// Six one-digit boxes in two groups of three. The code lives here only: it
// is never stored, logged or captured by the analytics client.
export function MfaCodeBoxes({
  digits,
  onChange,
  disabled,
  autoFocus,
  onEnter,
}: {
  digits: string[];
  onChange: (digits: string[]) => void;
  disabled?: boolean;
  autoFocus?: boolean;
  onEnter: () => void;
}) {
  const boxes = useRef<Array<HTMLInputElement | null>>([]);
  useEffect(() => {
    if (autoFocus) boxes.current[0]?.focus();
  }, [autoFocus]);
  const fill = (from: number, text: string) => {
    const typed = text.replace(/\D/g, "").split("");
    if (typed.length === 0) return;
    const next = [...digits];
    let at = from;
    for (const digit of typed) {
      if (at >= MFA_CODE_LENGTH) break;
      next[at++] = digit;
    }
    onChange(next);
    boxes.current[Math.min(at, MFA_CODE_LENGTH - 1)]?.focus();
  };
  const onKeyDown = (index: number, event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      onEnter();
    } else if (event.key === "Backspace" && !digits[index] && index > 0) {
      const next = [...digits];
      next[index - 1] = "";
      onChange(next);
      boxes.current[index - 1]?.focus();
    }
  };
  const onPaste = (index: number, event: ClipboardEvent<HTMLInputElement>) => {
    event.preventDefault();
    const pasted = event.clipboardData.getData("text").replace(/\D/g, "");
    fill(pasted.length >= MFA_CODE_LENGTH ? 0 : index, pasted);
  };
  const box = (index: number) => (
    <input
      key={index}
      ref={(el) => {
        boxes.current[index] = el;
      }}
      aria-label={`MFA code digit ${index + 1}`}
      className="ph-no-capture h-8 w-7 rounded border text-center font-mono"
      inputMode="numeric"
      pattern="[0-9]*"
      autoComplete={index === 0 ? "one-time-code" : "off"}
      autoCorrect="off"
      spellCheck={false}
      data-ph-no-capture=""
      maxLength={MFA_CODE_LENGTH}
      disabled={disabled}
      value={digits[index] ?? ""}
      onChange={(e) => {
        const typed = e.target.value.replace(/\D/g, "");
        // A one-time-code autofill drops the whole code into one box.
        if (typed.length >= MFA_CODE_LENGTH) {
          fill(0, typed);
          return;
        }
        const next = [...digits];
        next[index] = typed.slice(-1);
        onChange(next);
        if (typed) boxes.current[index + 1]?.focus();
      }}
      onKeyDown={(e) => onKeyDown(index, e)}
      onPaste={(e) => onPaste(index, e)}
    />
  );
  return (
    <div className="flex items-center gap-2" role="group" aria-label="MFA code">
      <span className="flex gap-1">{[0, 1, 2].map(box)}</span>
      <span className="flex gap-1">{[3, 4, 5].map(box)}</span>
    </div>
  );
}

export function MfaCodePanel({
  profileName,
  tabId,
  mfaSerial,
  error,
  completeMfaLogin,
  onSignedIn,
  variant = "steps",
  onCancel,
}: MfaCodePanelProps) {
  const [digits, setDigits] = useState<string[]>(EMPTY);
  const [busy, setBusy] = useState(false);
  const [attempt, setAttempt] = useState<Attempt>("none");
  const [replyError, setReplyError] = useState<string | null>(null);
  const generation = useRef(0);

  const reset = () => {
    generation.current++;
    setDigits(EMPTY);
    setBusy(false);
    setAttempt("none");
    setReplyError(null);
  };
  useEffect(() => {
    reset();
    return () => {
      generation.current++;
    };
  }, [profileName, tabId]);

  const code = digits.join("");
  const submit = async () => {
    if (code.length !== MFA_CODE_LENGTH || busy) return;
    const current = ++generation.current;
    setBusy(true);
    try {
      const reply = await completeMfaLogin(profileName, code, tabId);
      if (current !== generation.current) return;
      if (reply.is_valid) {
        setAttempt("signedIn");
        onSignedIn?.();
      } else {
        setDigits(EMPTY);
        setAttempt("rejected");
        setReplyError(reply.error ?? null);
      }
    } catch {
      console.error("MFA verification failed");
      if (current !== generation.current) return;
      setDigits(EMPTY);
      setAttempt("failed");
    } finally {
      if (current === generation.current) setBusy(false);
    }
  };

  const deviceLine = mfaSerial ? <p className="text-xs">MFA device {mfaSerial}</p> : null;
  const messages = (
    <>
      {attempt === "rejected" && (
        <>
          <Message text="That code didn’t work. Wait for the next code in your authenticator and try again." />
          <ErrorToggle text={replyError} />
        </>
      )}
      {attempt === "failed" && <Message text="Could not verify the MFA code. Please try again." />}
      {attempt === "none" && error !== "mfa_required" && <ErrorToggle text={error} />}
    </>
  );
  const entry = (label: string, extra?: React.ReactNode) => (
    <form
      className="flex flex-col gap-1"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <MfaCodeBoxes digits={digits} onChange={setDigits} disabled={busy} autoFocus={variant === "renew"} onEnter={() => void submit()} />
      <p className="text-xs text-slate-500">Codes change every 30 seconds. Pasting a full code works too.</p>
      <span className="flex gap-1">
        <Button type="submit" busy={busy} disabled={busy || code.length !== MFA_CODE_LENGTH}>
          {label}
        </Button>
        {extra}
      </span>
    </form>
  );

  if (variant === "compact" || variant === "renew") {
    return (
      <div className="flex flex-col gap-1 rounded border p-2" data-testid="mfa-panel">
        <p className="text-sm font-medium">
          {variant === "compact" ? "Enter the 6-digit code from your authenticator app" : "Enter a new code to stay signed in"}
        </p>
        {deviceLine}
        {attempt === "signedIn" ? (
          <p className="flex items-center gap-1 text-xs">
            <Spinner /> Connecting to AWS…
          </p>
        ) : (
          entry(
            variant === "compact" ? "Verify code" : "Renew session",
            variant === "renew" && onCancel ? (
              <Button
                onClick={() => {
                  reset();
                  onCancel();
                }}
              >
                Cancel
              </Button>
            ) : undefined,
          )
        )}
        {messages}
      </div>
    );
  }

  const signedIn = attempt === "signedIn";
  const refused = attempt === "rejected" || attempt === "failed";
  return (
    <div className="flex flex-col gap-1" data-testid="mfa-panel">
      <StatusLine
        tone={refused ? "error" : "active"}
        title={attempt === "rejected" ? "MFA code rejected" : "MFA code needed"}
        detail={panelDetail(profileName, "MFA")}
      />
      {messages}
      <StepList
        steps={[
          {
            state: signedIn ? "done" : "active",
            title: "Enter the 6-digit code from your authenticator app",
            content: signedIn ? undefined : (
              <>
                {deviceLine}
                {entry("Verify code")}
              </>
            ),
          },
          { state: signedIn ? "active" : "todo", title: signedIn ? "Connecting to AWS…" : "Connect to AWS" },
        ]}
      />
    </div>
  );
}
