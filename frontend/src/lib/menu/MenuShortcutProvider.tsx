import { createContext, useContext, useEffect, useMemo, useRef, type ReactNode } from "react";

import { useIpc } from "../ipc/IpcProvider";

// A handler returns true when it handled the request.
export type SelectAllHandler = () => boolean;

export interface MenuShortcuts {
  registerSelectAllHandler(id: string, handler: SelectAllHandler): void;
  unregisterSelectAllHandler(id: string): void;
  activateSelectAllHandler(id: string): void;
  deactivateSelectAllHandler(id: string): void;
}

// Select All from the native menu: the active handler first, then every
// other one in registration order, then the focused text field.
export function createMenuShortcuts() {
  const handlers = new Map<string, SelectAllHandler>();
  let active: string | null = null;
  const shortcuts: MenuShortcuts & { selectAll(): void } = {
    registerSelectAllHandler(id, handler) {
      handlers.set(id, handler);
    },
    unregisterSelectAllHandler(id) {
      handlers.delete(id);
      if (active === id) active = null;
    },
    activateSelectAllHandler(id) {
      active = id;
    },
    deactivateSelectAllHandler(id) {
      if (active === id) active = null;
    },
    selectAll() {
      if (active !== null && handlers.get(active)?.()) return;
      for (const [id, handler] of handlers) {
        if (id !== active && handler()) return;
      }
      const focused = document.activeElement;
      if (focused instanceof HTMLInputElement || focused instanceof HTMLTextAreaElement) {
        focused.select();
      } else if (focused instanceof HTMLElement && focused.isContentEditable) {
        const range = document.createRange();
        range.selectNodeContents(focused);
        const selection = window.getSelection();
        selection?.removeAllRanges();
        selection?.addRange(range);
      }
    },
  };
  return shortcuts;
}

const MenuShortcutContext = createContext<MenuShortcuts | null>(null);

export function MenuShortcutProvider({ children }: { children: ReactNode }) {
  const ipc = useIpc();
  const shortcuts = useMemo(createMenuShortcuts, []);
  const current = useRef(shortcuts);
  current.current = shortcuts;

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    ipc.listen("menu_select_all", () => current.current.selectAll()).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      (error: unknown) => console.error("Failed to listen to menu_select_all", error),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [ipc]);

  return <MenuShortcutContext.Provider value={shortcuts}>{children}</MenuShortcutContext.Provider>;
}

export function useMenuShortcuts(): MenuShortcuts {
  const value = useContext(MenuShortcutContext);
  if (!value) throw new Error("useMenuShortcuts must be used within a MenuShortcutProvider");
  return value;
}

// For components that also live outside the frame (the grid): null there.
export function useOptionalMenuShortcuts(): MenuShortcuts | null {
  return useContext(MenuShortcutContext);
}
