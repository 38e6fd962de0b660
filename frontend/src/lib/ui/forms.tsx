// Pieces the collection and environment screens share.
import { Dialog } from "radix-ui";
import type { ReactNode } from "react";

export const BUTTON = "rounded border px-2 py-0.5 text-sm disabled:opacity-50";
export const PRIMARY = "rounded bg-neutral-900 px-3 py-1 text-sm text-white disabled:opacity-50 dark:bg-neutral-100 dark:text-neutral-900";
export const INPUT = "w-full rounded border px-2 py-0.5 text-sm dark:bg-neutral-900";
export const LINK = "text-xs underline disabled:opacity-50";

export function ErrorText({ children, testId }: { children: ReactNode; testId?: string }) {
  return (
    <p role="alert" data-testid={testId} className="px-2 text-xs text-red-700 dark:text-red-300">
      {children}
    </p>
  );
}

// A modal dialog; `locked` keeps it from being dismissed while work runs.
export function Modal({
  open,
  title,
  description,
  locked = false,
  onClose,
  wide = false,
  children,
  onCloseAutoFocus,
}: {
  open: boolean;
  title: string;
  description?: ReactNode;
  locked?: boolean;
  onClose: () => void;
  wide?: boolean;
  children: ReactNode;
  onCloseAutoFocus?: (event: Event) => void;
}) {
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && !locked && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 bg-black/30" />
        <Dialog.Content
          onCloseAutoFocus={onCloseAutoFocus}
          aria-describedby={description === undefined ? undefined : "modal-description"}
          className={`fixed left-1/2 top-1/2 max-h-[90vh] -translate-x-1/2 -translate-y-1/2 overflow-auto rounded border bg-white p-4 text-sm shadow dark:bg-neutral-900 ${wide ? "w-[min(56rem,95vw)]" : "w-96"}`}
        >
          <Dialog.Title className="mb-1 font-semibold">{title}</Dialog.Title>
          {description !== undefined && (
            <Dialog.Description id="modal-description" className="mb-3 text-xs opacity-80">
              {description}
            </Dialog.Description>
          )}
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
