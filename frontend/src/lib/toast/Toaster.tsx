import { Toast } from "radix-ui";
import { useState, useSyncExternalStore } from "react";

import { TOAST_CLEARANCE } from "./clearance";
import { currentToasts, dismiss, subscribeToasts, TOAST_DURATION_MS, type ToastAction } from "./toastStore";

// The toast area: bottom right (above a step's footer of actions), at most 420 pixels wide and never wider than
// the window; long words (ARNs, error chains) wrap inside it. A toast closes
// by itself after 5 s, by a swipe to the right or by its close button.
export function Toaster() {
  const toasts = useSyncExternalStore(subscribeToasts, currentToasts);
  return (
    <Toast.Provider swipeDirection="right" duration={TOAST_DURATION_MS}>
      {toasts.map((t) => (
        <Toast.Root
          key={t.id}
          open={t.open}
          onOpenChange={(open) => {
            if (!open) dismiss(t.id);
          }}
          data-variant={t.variant ?? "default"}
          className={
            "relative flex w-full items-start gap-3 rounded-md border p-4 pr-8 shadow-lg " +
            (t.variant === "destructive" ? "border-red-600 bg-red-600 text-white" : "bg-white text-neutral-900 dark:bg-neutral-900 dark:text-neutral-100")
          }
        >
          <div className="grid min-w-0 flex-1 gap-1">
            {t.title && <Toast.Title className="text-sm font-semibold [overflow-wrap:anywhere]">{t.title}</Toast.Title>}
            {t.description && (
              <Toast.Description className="max-h-48 overflow-y-auto text-sm whitespace-pre-wrap opacity-90 [overflow-wrap:anywhere]">
                {t.description}
              </Toast.Description>
            )}
          </div>
          {t.action && <ToastActionButton toastId={t.id} action={t.action} />}
          <Toast.Close aria-label="Close" className="absolute top-2 right-2 text-sm opacity-70">
            ×
          </Toast.Close>
        </Toast.Root>
      ))}
      {/* Above the bars of actions that asked to be kept clear (clearance.ts). */}
      <Toast.Viewport
        className="fixed right-0 z-[100] flex w-full max-w-[min(420px,100vw)] flex-col gap-2 p-4"
        style={{ bottom: `var(${TOAST_CLEARANCE}, 0px)` }}
      />
    </Toast.Provider>
  );
}

// A click closes the toast at once, unless the action has work to wait for:
// then the button shows the pending label (and takes no second click) until
// the work settles, and the toast closes after it.
function ToastActionButton({ toastId, action }: { toastId: string; action: ToastAction }) {
  const [pending, setPending] = useState(false);
  return (
    <Toast.Action
      altText={action.altText}
      disabled={pending}
      aria-busy={pending || undefined}
      onClick={(event) => {
        const work = action.onClick();
        if (action.pendingLabel === undefined || !(work instanceof Promise)) return;
        event.preventDefault();
        setPending(true);
        void work
          .catch(() => undefined)
          .finally(() => {
            setPending(false);
            dismiss(toastId);
          });
      }}
      className="rounded border px-2 py-1 text-sm disabled:opacity-70"
    >
      {pending ? action.pendingLabel : action.label}
    </Toast.Action>
  );
}
