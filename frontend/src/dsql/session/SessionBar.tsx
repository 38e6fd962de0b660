import { Dialog } from "radix-ui";
import { useEffect, useState } from "react";

import { useDsqlTabState, useDsqlTabStore } from "../store/useDsqlTab";
import type { DsqlRunTargetRequest } from "../../lib/ipc/types/dsql";
import {
  BACKGROUND_PHASE_DELAY_MS,
  NOTICE_TEXTS,
  TRANSACTION_LIMIT_SECONDS,
  ageClock,
  barScript,
  elapsedSince,
  isBackgroundWork,
  runClock,
  runningLabel,
  sessionPhase,
  transactionOpen,
  type SessionPhase,
} from "./sessionBar";

const BUTTON = "rounded border px-2 py-0.5 text-xs disabled:opacity-50";
const DANGER = "rounded bg-red-600 px-2 py-0.5 text-xs text-white disabled:opacity-50";

export function Spinner() {
  return <span aria-hidden className="inline-block h-3 w-3 animate-spin rounded-full border-2 border-current border-t-transparent" />;
}

// The phase to show: work the back end does on its own shows only once it
// has lasted a moment; until then the phase shown before stays.
function useShownPhase(phase: SessionPhase | null, background: boolean): SessionPhase | null {
  const [shown, setShown] = useState<SessionPhase | null>(background ? null : phase);
  useEffect(() => {
    if (!background) {
      setShown(phase);
      return;
    }
    const timer = setTimeout(() => setShown(phase), BACKGROUND_PHASE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [phase, background]);
  return background ? shown : phase;
}

function useClock(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);
  return now;
}

function TransactionMeter({ ageMs }: { ageMs: number }) {
  const seconds = Math.min(TRANSACTION_LIMIT_SECONDS, Math.floor(ageMs / 1000));
  return (
    <span className="flex items-center gap-1" data-testid="dsql-transaction-meter">
      <span>Open</span>
      <span
        role="meter"
        aria-label="Transaction age"
        aria-valuemin={0}
        aria-valuemax={TRANSACTION_LIMIT_SECONDS}
        aria-valuenow={seconds}
        className="inline-block h-1.5 w-20 overflow-hidden rounded bg-neutral-200 dark:bg-neutral-700"
      >
        <span
          className={`block h-full ${seconds >= 240 ? "bg-red-600" : seconds >= 180 ? "bg-amber-500" : "bg-blue-600"}`}
          style={{ width: `${(seconds / TRANSACTION_LIMIT_SECONDS) * 100}%` }}
        />
      </span>
      <span className="tabular-nums">{ageClock(ageMs)} of 5:00</span>
    </span>
  );
}

function CancelButton({ tabId, inTransaction }: { tabId: string; inTransaction: boolean }) {
  const store = useDsqlTabStore();
  const { cancelling } = useDsqlTabState(tabId);
  const [open, setOpen] = useState(false);
  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Trigger asChild>
        <button type="button" className={DANGER} disabled={cancelling}>
          {cancelling ? "Cancelling…" : "Cancel"}
        </button>
      </Dialog.Trigger>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content className="fixed left-1/2 top-1/3 z-50 w-[28rem] -translate-x-1/2 rounded border bg-white p-4 text-sm shadow-lg dark:bg-neutral-900">
          <Dialog.Title className="mb-2 font-semibold">Cancel the running statement</Dialog.Title>
          <Dialog.Description className="mb-2">
            Corvabel asks the server to stop the statement. When it stops, this session stays as it is
            {inTransaction ? " and your transaction is left failed, for you to roll back" : ""}. When it hasn't stopped
            within 3 seconds, Corvabel closes the connection and opens a new session:
          </Dialog.Description>
          <ul className="mb-3 list-disc pl-5">
            <li>{inTransaction ? "Your open transaction is rolled back." : "Any open transaction is rolled back."}</li>
            <li>Session settings (search_path, timezone) are restored.</li>
            <li>Prepared statements you created are lost.</li>
            <li>The server may keep working for up to 5 minutes. That uses DPUs but holds no locks.</li>
          </ul>
          <div className="flex justify-end gap-2">
            <Dialog.Close asChild>
              <button type="button" className={BUTTON}>
                Keep running
              </button>
            </Dialog.Close>
            <button
              type="button"
              className={DANGER}
              onClick={() => {
                setOpen(false);
                void store.cancel(tabId);
              }}
            >
              Cancel statement
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// The bar above a DSQL tab's editor or grid: the session's phase, the open
// transaction against DSQL's 5-minute limit, COMMIT/ROLLBACK and Cancel.
// `runScript` runs the bar's own statements (a console saves its script
// first); without it they go straight to the store.
export function SessionBar({ tabId, runScript }: { tabId: string; runScript?: (target: DsqlRunTargetRequest) => void }) {
  const store = useDsqlTabStore();
  const state = useDsqlTabState(tabId);
  const { session, run } = state;
  const phase = useShownPhase(sessionPhase(session, run), isBackgroundWork(session, run));
  const open = transactionOpen(session);
  const now = useClock(phase === "running" || phase === "connecting" || open);
  const busy = state.starting || run?.state === "running";
  const run_ = (script: string) => {
    const target = barScript(script);
    if (runScript) runScript(target);
    else if (state.connectionId) void store.run(tabId, state.connectionId, target);
  };
  if (phase === null) return null;
  const age = elapsedSince(session?.transactionStartedAt, now);
  const meter = age !== null ? <TransactionMeter ageMs={age} /> : null;
  let body;
  if (phase === "connecting" || phase === "running") {
    const elapsed = elapsedSince(run?.state === "running" ? run.startedAt : null, now);
    body = (
      <>
        <Spinner />
        <span>{runningLabel(phase, run)}</span>
        {elapsed !== null && <span className="tabular-nums">{runClock(elapsed)}</span>}
        {open && meter}
        <span className="ml-auto">
          <CancelButton tabId={tabId} inTransaction={open} />
        </span>
      </>
    );
  } else if (phase === "inTransaction") {
    body = (
      <>
        <span className="font-medium">In transaction</span>
        {meter}
        {meter && <span className="text-neutral-500">Commit or roll back before DSQL's 5-minute limit</span>}
        <span className="ml-auto flex gap-2">
          <button type="button" className={BUTTON} disabled={busy} onClick={() => run_("COMMIT;")}>
            COMMIT
          </button>
          <button type="button" className={BUTTON} disabled={busy} onClick={() => run_("ROLLBACK;")}>
            ROLLBACK
          </button>
        </span>
      </>
    );
  } else if (phase === "failedTransaction") {
    body = (
      <>
        <span className="font-medium">Transaction failed</span>
        <span>An error aborted this transaction. Further statements fail until you run ROLLBACK.</span>
        <span className="ml-auto">
          <button type="button" className={BUTTON} disabled={busy} onClick={() => run_("ROLLBACK;")}>
            Run ROLLBACK
          </button>
        </span>
      </>
    );
  } else {
    body = (
      <>
        <Spinner />
        <span>Renewing session</span>
      </>
    );
  }
  const tone =
    phase === "failedTransaction"
      ? "bg-red-50 dark:bg-red-950"
      : phase === "inTransaction"
        ? "bg-amber-50 dark:bg-amber-950"
        : "bg-neutral-50 dark:bg-neutral-900";
  return (
    <div role="status" data-testid="dsql-session-bar" data-phase={phase} className={`flex items-center gap-2 border-b px-3 py-1 text-xs ${tone}`}>
      {body}
    </div>
  );
}

// The session's notices below the bar; dismissing one acknowledges them all.
export function SessionNotices({ tabId }: { tabId: string }) {
  const store = useDsqlTabStore();
  const { session } = useDsqlTabState(tabId);
  const notices = session?.notices ?? [];
  if (notices.length === 0) return null;
  return (
    <div data-testid="dsql-session-notices">
      {notices.map((notice, index) => {
        const text = NOTICE_TEXTS[notice.kind];
        if (!text) return null;
        const detail = notice.message && notice.message !== text.title ? notice.message : null;
        return (
          <div
            key={`${notice.kind}-${index}`}
            role={text.tone === "error" ? "alert" : "status"}
            className={`flex items-start gap-2 border-b px-3 py-1 text-xs ${text.tone === "error" ? "bg-red-50 dark:bg-red-950" : "bg-amber-50 dark:bg-amber-950"}`}
          >
            <div className="flex-1">
              <div className="font-medium">{text.title}</div>
              <div>{text.body}</div>
              {detail && <div className="text-neutral-500">{detail}</div>}
            </div>
            <button type="button" className={BUTTON} onClick={() => void store.acknowledgeNotices(tabId)}>
              Dismiss
            </button>
          </div>
        );
      })}
    </div>
  );
}
