// Pieces the three job panels and their dialogs share.
import { Dialog } from "radix-ui";
import type { ReactNode } from "react";

import { clampPercent, statusBadge } from "./tracker";

export const BUTTON = "rounded border px-3 py-1 text-sm disabled:opacity-50";
// The buttons of a finished job's line, sized to leave its texts room.
export const LINE_BUTTON = "shrink-0 rounded border px-2 py-0.5 text-xs disabled:opacity-50";
export const PRIMARY = "rounded bg-neutral-900 px-3 py-1 text-sm text-white disabled:opacity-50 dark:bg-neutral-100 dark:text-neutral-900";
export const DANGER = "rounded bg-red-600 px-3 py-1 text-sm text-white disabled:opacity-50";

const BADGE_TONES: Record<string, string> = {
  failed: "bg-red-100 text-red-800 dark:bg-red-950 dark:text-red-200",
  completed: "bg-green-100 text-green-800 dark:bg-green-950 dark:text-green-200",
  cancelled: "bg-neutral-200 text-neutral-700 dark:bg-neutral-800 dark:text-neutral-200",
};

export function StatusBadge({ status }: { status: string }) {
  return (
    <span data-testid="job-status" className={`shrink-0 rounded px-1.5 py-0.5 text-xs ${BADGE_TONES[status] ?? "bg-blue-100 text-blue-800 dark:bg-blue-950 dark:text-blue-200"}`}>
      {statusBadge(status)}
    </span>
  );
}

export function ProgressBar({ value, label }: { value: number | null; label: string }) {
  const shown = value === null ? null : clampPercent(value);
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={shown ?? undefined}
      className="h-1.5 min-w-24 flex-1 overflow-hidden rounded bg-neutral-200 dark:bg-neutral-800"
    >
      {/* Scaled rather than sized: a new value repaints the bar without a layout. */}
      <div className="h-full w-full origin-left bg-blue-600" style={{ transform: `scaleX(${(shown ?? 0) / 100})` }} />
    </div>
  );
}

export function PanelFrame({ testId, children }: { testId: string; children: ReactNode }) {
  return (
    // Contained: a panel redrawing its counts lays out and paints itself only.
    // One line (title, status, bar, counts, actions) where the width allows,
    // so stacked panels leave the grid its rows.
    <section data-testid={testId} className="flex flex-wrap items-center gap-x-3 gap-y-1 border-b px-3 py-1 text-sm" style={{ contain: "layout paint" }}>
      {children}
    </section>
  );
}

// A finished job's line: its texts (title, status, counts) take the room its
// controls leave and are cut with "…" to it, each whole in its title; the
// controls keep their size and stay inside the panel. Only where not even a
// short text fits beside them do the controls go to a line of their own.
export function FinishedLine({ texts, controls }: { texts: ReactNode; controls: ReactNode }) {
  return (
    <div className="flex min-w-0 basis-full flex-wrap items-center gap-x-3 gap-y-1" data-testid="job-line">
      <div className="flex min-w-48 flex-1 basis-0 items-center gap-x-2 overflow-hidden whitespace-nowrap">{texts}</div>
      <div className="ml-auto flex shrink-0 items-center gap-2">{controls}</div>
    </div>
  );
}

// A text of a finished job's line: cut to its room with "…", whole in its
// title; a `kept` text (the counts) is never cut while the line has room
// for it, the others give way first.
export function LineText({ text, kept = false, className = "", testId }: { text: string | null; kept?: boolean; className?: string; testId?: string }) {
  if (!text) return null;
  return (
    <span data-testid={testId} title={text} className={`truncate ${kept ? "shrink-0" : "min-w-0 shrink"} ${className}`}>
      {text}
    </span>
  );
}

// The one-line counts of a running job, which change with every draw. Its
// size is fixed and its overflow cut, so a new text is laid out inside it
// alone and never moves the table beside the panel.
export function CountsLine({ testId, children }: { testId: string; children: ReactNode }) {
  return (
    <p data-testid={testId} className="h-4 w-72 shrink-0 truncate text-xs text-neutral-600 dark:text-neutral-400" style={{ contain: "strict" }}>
      {children}
    </p>
  );
}

// A finished job keeps its panel to one line; what else it has to say is
// shown on demand below it. `warning` marks details the user should read.
export function DetailsToggle({ open, onToggle, label = "Details", warning = false }: { open: boolean; onToggle: () => void; label?: string; warning?: boolean }) {
  return (
    <button
      type="button"
      aria-expanded={open}
      onClick={onToggle}
      className={`rounded px-1 text-xs underline ${warning ? "text-amber-700 dark:text-amber-400" : "text-neutral-600 dark:text-neutral-400"}`}
    >
      {open ? "Hide details" : label}
    </button>
  );
}

// The details themselves: a row of their own under the panel's line,
// starting with a failure's whole message.
export function DetailsBox({ open, failure = null, children }: { open: boolean; failure?: string | null; children: ReactNode }) {
  return (
    <div hidden={!open} data-testid="job-details" className="flex basis-full flex-col gap-1 pb-1 text-xs">
      {failure && <p className="text-red-600">{failure}</p>}
      {children}
    </div>
  );
}

// A short status on the panel's line: cut to its room, the whole text as
// its title; red for a failure.
export function StatusLine({ text, failed, testId }: { text: string | null; failed: boolean; testId?: string }) {
  if (!text) return null;
  return (
    <p data-testid={testId} title={text} className={`min-w-0 truncate ${failed ? "text-red-600" : ""}`}>
      {text}
    </p>
  );
}

export function CloseButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button type="button" aria-label={label} title={label} className="rounded px-1 text-sm" onClick={onClick}>
      ✕
    </button>
  );
}

// A modal dialog; `locked` keeps it open while its work starts.
export function JobDialog({
  title,
  description,
  locked,
  onClose,
  children,
  wide,
}: {
  title: string;
  description?: string;
  locked?: boolean;
  onClose: () => void;
  children: ReactNode;
  wide?: boolean;
}) {
  return (
    <Dialog.Root open onOpenChange={(open) => !open && !locked && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content
          aria-describedby={undefined}
          onEscapeKeyDown={(event) => locked && event.preventDefault()}
          onPointerDownOutside={(event) => locked && event.preventDefault()}
          className={`fixed top-1/2 left-1/2 z-50 flex max-h-[90vh] ${wide ? "w-[min(94vw,52rem)]" : "w-[min(90vw,32rem)]"} -translate-x-1/2 -translate-y-1/2 flex-col gap-3 overflow-auto rounded bg-white p-4 text-sm shadow-lg dark:bg-neutral-900 dark:text-neutral-100`}
        >
          <Dialog.Title className="text-base font-semibold">{title}</Dialog.Title>
          {description && <p className="text-neutral-600 dark:text-neutral-400">{description}</p>}
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
