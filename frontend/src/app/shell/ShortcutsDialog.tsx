import { Dialog } from "radix-ui";
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

interface ShortcutsDialogValue {
  isOpen: boolean;
  openShortcuts: () => void;
  closeShortcuts: () => void;
  toggleShortcuts: () => void;
}

const ShortcutsContext = createContext<ShortcutsDialogValue | null>(null);

const SECTIONS: { title: string; note?: string; rows: [string, string][] }[] = [
  { title: "Global", rows: [["Ctrl/Cmd+K", "Open global search"], ["Ctrl/Cmd+B", "Toggle sidebar"]] },
  {
    title: "Table",
    rows: [
      ["Ctrl/Cmd+A", "Select all rows"],
      ["Ctrl/Cmd+F", "Search within the table"],
      ["Shift+Click", "Select multiple rows"],
      ["Shift+Arrow Up/Down", "Extend selection up or down"],
    ],
  },
  {
    title: "JSON Editor",
    note: "Uses standard editor shortcuts for search, undo, redo, and selection.",
    rows: [
      ["Ctrl/Cmd+F", "Search in editor"],
      ["Ctrl/Cmd+Z", "Undo"],
      ["Ctrl/Cmd+Shift+Z", "Redo"],
      ["Ctrl/Cmd+A", "Select all"],
    ],
  },
];

export function ShortcutsDialogProvider({ children }: { children: ReactNode }) {
  const [isOpen, setOpen] = useState(false);
  const openShortcuts = useCallback(() => setOpen(true), []);
  const closeShortcuts = useCallback(() => setOpen(false), []);
  const toggleShortcuts = useCallback(() => setOpen((o) => !o), []);
  const value = useMemo(
    () => ({ isOpen, openShortcuts, closeShortcuts, toggleShortcuts }),
    [isOpen, openShortcuts, closeShortcuts, toggleShortcuts],
  );
  return (
    <ShortcutsContext.Provider value={value}>
      {children}
      <Dialog.Root open={isOpen} onOpenChange={setOpen}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
          <Dialog.Content className="fixed top-1/2 left-1/2 z-50 w-[32rem] max-w-[90vw] -translate-x-1/2 -translate-y-1/2 rounded-lg border bg-white p-6 shadow-lg dark:bg-neutral-900 dark:text-neutral-100">
            <Dialog.Title className="text-lg font-semibold">Keyboard shortcuts</Dialog.Title>
            <Dialog.Description className="mb-4 text-sm opacity-70">
              Quick reference for global, table, and editor actions.
            </Dialog.Description>
            {SECTIONS.map((section) => (
              <section key={section.title} className="mb-3">
                <h3 className="text-sm font-medium">{section.title}</h3>
                {section.note && <p className="text-xs opacity-70">{section.note}</p>}
                <table className="w-full text-sm">
                  <tbody>
                    {section.rows.map(([keys, action]) => (
                      <tr key={keys + action}>
                        <td className="py-0.5 pr-4">
                          <kbd className="rounded border px-1 font-mono text-xs">{keys}</kbd>
                        </td>
                        <td className="py-0.5">{action}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </section>
            ))}
            <Dialog.Close className="absolute top-3 right-3 text-sm" aria-label="Close">
              ×
            </Dialog.Close>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </ShortcutsContext.Provider>
  );
}

export function useShortcutsDialog(): ShortcutsDialogValue {
  const value = useContext(ShortcutsContext);
  if (!value) throw new Error("useShortcutsDialog must be used within a ShortcutsDialogProvider");
  return value;
}
