import { useEffect, useRef, useState, type ReactNode } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import { isOpenableSignInUrl } from "./display";
import { openSignInUrl } from "./openUrl";

// The pieces every sign-in panel is built from.

export type Tone = "neutral" | "active" | "success" | "warning" | "error";

const TONE_DOT: Record<Tone, string> = {
  neutral: "bg-slate-400",
  active: "bg-blue-500",
  success: "bg-emerald-500",
  warning: "bg-amber-500",
  error: "bg-red-500",
};

export function Spinner({ label }: { label?: string }) {
  return (
    <span className="inline-block animate-spin" role={label ? "status" : undefined} aria-label={label} aria-hidden={label ? undefined : true}>
      ◌
    </span>
  );
}

export function StatusLine({
  tone,
  title,
  detail,
  actions,
}: {
  tone: Tone;
  title: string;
  detail?: string;
  actions?: ReactNode;
}) {
  return (
    <div role="status" className="flex items-center gap-2 text-sm" data-tone={tone}>
      <span className={`h-2 w-2 shrink-0 rounded-full ${TONE_DOT[tone]}`} aria-hidden />
      <span className="min-w-0 flex-1">
        <span className="font-medium">{title}</span>
        {detail && <span className="block truncate text-xs text-slate-500">{detail}</span>}
      </span>
      {actions && <span className="flex shrink-0 items-center gap-1">{actions}</span>}
    </div>
  );
}

export type StepState = "done" | "active" | "todo";

export interface Step {
  state: StepState;
  title: string;
  content?: ReactNode;
}

const STEP_PREFIX: Record<StepState, string> = { done: "Completed", active: "In progress", todo: "Not started" };

export function StepList({ steps }: { steps: Step[] }) {
  return (
    <ol className="mt-2 flex flex-col gap-2 text-sm">
      {steps.map((step, index) => (
        <li key={index} aria-current={step.state === "active" ? "step" : undefined} data-state={step.state} className="flex gap-2">
          <span aria-hidden className="w-4 shrink-0 text-center">
            {step.state === "done" ? "✓" : step.state === "active" ? <Spinner /> : "○"}
          </span>
          <span className="min-w-0 flex-1">
            <span className="sr-only">{STEP_PREFIX[step.state]}: </span>
            <span className="font-medium">{step.title}</span>
            {step.content && <div className="mt-1 text-xs">{step.content}</div>}
          </span>
        </li>
      ))}
    </ol>
  );
}

export function ErrorToggle({ text }: { text: string | null | undefined }) {
  const [open, setOpen] = useState(false);
  if (!text) return null;
  return (
    <div className="mt-1 text-xs">
      <button type="button" className="underline" onClick={() => setOpen((o) => !o)}>
        {open ? "Hide AWS error" : "Show AWS error"}
      </button>
      {open && <pre className="ph-no-capture mt-1 max-h-40 overflow-auto rounded bg-slate-100 p-2 font-mono whitespace-pre-wrap dark:bg-neutral-800">{text}</pre>}
    </div>
  );
}

export const COPIED_MS = 2_000;

export function CopyButton({ text, label }: { text: string; label: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <button type="button" className="rounded border px-2 py-0.5 text-xs" onClick={() => void copy()}>
      {copied ? "Copied" : label}
    </button>
  );
}

// The sign-in address with copy and open again. An address the desktop
// browser must not be handed (not https, nor http to this machine) is shown
// with a warning and cannot be opened.
export function LinkRow({ url }: { url: string }) {
  const ipc = useIpc();
  const openable = isOpenableSignInUrl(url);
  return (
    <div className="mt-1 flex flex-col gap-1">
      <label className="flex items-center gap-1 text-xs">
        <span>Sign-in link</span>
        <input
          readOnly
          value={url}
          onFocus={(e) => e.currentTarget.select()}
          className="min-w-0 flex-1 rounded border px-1 font-mono text-xs"
        />
      </label>
      <span className="flex gap-1">
        <CopyButton text={url} label="Copy link" />
        {openable && (
          <button type="button" className="rounded border px-2 py-0.5 text-xs" onClick={() => void openSignInUrl(ipc, url)}>
            Open again
          </button>
        )}
      </span>
      {!openable && (
        <p role="alert" className="text-xs text-amber-700">
          This link is not a secure web address, so Corvabel did not open it. Check it before you use it.
        </p>
      )}
    </div>
  );
}

export function Message({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p role="alert" className="mt-1 text-xs text-red-700 dark:text-red-400">
      {text}
    </p>
  );
}

export function Button({
  children,
  onClick,
  disabled,
  busy,
  type = "button",
}: {
  children: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  busy?: boolean;
  type?: "button" | "submit";
}) {
  return (
    <button
      type={type}
      onClick={onClick}
      disabled={disabled}
      className="inline-flex items-center gap-1 rounded border px-2 py-0.5 text-xs disabled:opacity-50"
    >
      {busy && <Spinner />}
      {children}
    </button>
  );
}

export function panelDetail(profileName: string, kindLabel: string): string {
  return `${profileName} · ${kindLabel}`;
}
