import { Dialog } from "radix-ui";

import { JsonViewer } from "../../lib/json/JsonViewer";

// One row in the read-only JSON viewer (the row menu's "View").
export function ViewDataDialog({ item, onClose }: { item: Record<string, unknown>; onClose: () => void }) {
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content
          aria-describedby={undefined}
          className="fixed top-1/2 left-1/2 z-50 flex h-[70vh] w-[min(90vw,48rem)] -translate-x-1/2 -translate-y-1/2 flex-col gap-2 rounded bg-white p-4 shadow-lg dark:bg-neutral-900"
        >
          <Dialog.Title className="text-base font-semibold">View Data</Dialog.Title>
          <JsonViewer value={item} className="min-h-0 flex-1" label="Item JSON" />
          <div className="flex justify-end">
            <Dialog.Close asChild>
              <button type="button" className="rounded border px-3 py-1 text-sm">
                Close
              </button>
            </Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
