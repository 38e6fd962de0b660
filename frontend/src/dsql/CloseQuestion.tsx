import { Dialog } from "radix-ui";
import { useEffect, useRef, useState } from "react";

import { useTabs } from "../lib/tabs/TabProvider";
import { transactionOpen } from "./session/sessionBar";
import type { DsqlTabState, DsqlTabStore } from "./store/tabStore";

const BUTTON = "rounded border px-2 py-0.5 text-xs";
const DANGER = "rounded bg-red-600 px-2 py-0.5 text-xs text-white";

interface Asking {
  label: string;
  failed: boolean;
  running: boolean;
  inTransaction: boolean;
  answer: (close: boolean) => void;
}

// A statement of the tab is on its way or running on the server.
export function statementRunning(state: DsqlTabState): boolean {
  return state.starting || state.run?.state === "running" || state.session?.state === "running";
}

// Closing a DSQL tab closes its session, which rolls back a transaction the
// session is in and stops a statement it runs (the back end cancels it on
// the server before it closes the session): a tab in a transaction (open or
// failed) or with a statement running asks before it closes, and keeping it
// leaves both as they are. A table tab asks first about its staged edits
// (`discardStaged`).
export function DsqlCloseQuestion({
  store,
  discardStaged,
}: {
  store: DsqlTabStore;
  discardStaged: (tabId: string, label: string) => Promise<boolean>;
}) {
  const { tabs, registerRequestTabCloseHandler } = useTabs();
  const [asking, setAsking] = useState<Asking | null>(null);
  const pending = useRef<Asking | null>(null);
  const dsqlTabs = tabs.filter((t) => t.type === "dsql").map((t) => ({ id: t.id, label: t.label }));
  const key = JSON.stringify(dsqlTabs);

  useEffect(() => {
    const unregister = dsqlTabs.map(({ id, label }) =>
      registerRequestTabCloseHandler(id, async () => {
        if (!(await discardStaged(id, label))) return false;
        const state = store.getTabState(id);
        const session = state.session;
        const running = statementRunning(state);
        const inTransaction = transactionOpen(session);
        if (!running && !inTransaction) return true;
        return new Promise<boolean>((resolve) => {
          pending.current?.answer(false);
          const question: Asking = {
            label,
            failed: session?.state === "failedTransaction",
            running,
            inTransaction,
            answer: (close) => {
              if (pending.current === question) pending.current = null;
              setAsking((shown) => (shown === question ? null : shown));
              resolve(close);
            },
          };
          pending.current = question;
          setAsking(question);
        });
      }),
    );
    return () => unregister.forEach((u) => u());
    // The handlers follow the open DSQL tabs, named by `key`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, registerRequestTabCloseHandler, store, discardStaged]);

  return (
    <Dialog.Root open={asking !== null} onOpenChange={(open) => !open && asking?.answer(false)}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content className="fixed left-1/2 top-1/3 z-50 w-[28rem] -translate-x-1/2 rounded border bg-white p-4 text-sm shadow-lg dark:bg-neutral-900">
          <Dialog.Title className="mb-2 font-semibold">{title(asking)}</Dialog.Title>
          <Dialog.Description className="mb-3">{description(asking)}</Dialog.Description>
          <div className="flex justify-end gap-2">
            <button type="button" className={BUTTON} onClick={() => asking?.answer(false)}>
              Keep tab
            </button>
            <button type="button" className={DANGER} onClick={() => asking?.answer(true)}>
              {asking?.running ? "Cancel the statement and close" : "Roll back and close"}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function title(asking: Asking | null): string {
  if (asking?.running) return "Close the tab while its statement runs?";
  return asking?.failed ? "Close the tab with its failed transaction?" : "Close the tab with its open transaction?";
}

function description(asking: Asking | null): string {
  const label = asking?.label ?? "";
  if (asking?.running) {
    const transaction = asking.inTransaction ? " Its open transaction is rolled back too." : "";
    return `${label} is running a statement. Closing the tab cancels it on the server first: what it hasn't committed is rolled back.${transaction} What became of it is recorded in Logs.`;
  }
  if (asking?.failed) return `${label} is in a transaction an error aborted. Closing the tab rolls it back.`;
  return `${label} is in a transaction. Closing the tab rolls it back: changes since BEGIN aren't saved. Keep the tab to COMMIT them.`;
}
