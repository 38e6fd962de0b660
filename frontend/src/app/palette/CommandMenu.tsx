import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { afterFirstFrame } from "../../lib/area/firstFrame";
import { lazyScreen } from "../../lib/area/lazyScreen";
import { PaletteOpenContext } from "../../lib/area/palette";
import { paletteLoaders } from "../contributions";
import type { PaletteProps } from "./Palette";

interface CommandMenuValue {
  isOpen: boolean;
  openCommandMenu: () => void;
  closeCommandMenu: () => void;
  toggleCommandMenu: () => void;
}

const CommandMenuContext = createContext<CommandMenuValue | null>(null);

// The dialog comes with its own chunk (cmdk, flexsearch), and the areas'
// palette items with theirs: fetched while the page is idle after start, or
// when the palette is first opened.
const LazyPalette = lazyScreen<PaletteProps>(
  "Command menu",
  () =>
    Promise.all([import("./Palette"), Promise.all(paletteLoaders.map((load) => load()))]).then(([{ Palette }, sources]) => {
      const AreasPalette = (props: PaletteProps) => (
        <PaletteOpenContext.Provider value={props.open}>
          <Palette {...props} sources={sources} />
        </PaletteOpenContext.Provider>
      );
      return AreasPalette;
    }),
  { fallback: null },
);

// Ctrl or Cmd with K toggles the palette anywhere in the page.
export function CommandMenuProvider({ children }: { children: ReactNode }) {
  const [isOpen, setOpen] = useState(false);
  const openCommandMenu = useCallback(() => setOpen(true), []);
  const closeCommandMenu = useCallback(() => setOpen(false), []);
  const toggleCommandMenu = useCallback(() => setOpen((o) => !o), []);
  // Mounted (closed) once the page is idle, so its code and its search index
  // are ready before the first Ctrl+K; or at once when opened before that.
  // The wait starts with the window's first frame drawn: the closed palette
  // is no part of it, and its code must not hold it back.
  const [wanted, setWanted] = useState(false);
  useEffect(() => {
    let cancel = () => {};
    const stopWaiting = afterFirstFrame(() => {
      if (typeof window.requestIdleCallback === "function") {
        const handle = window.requestIdleCallback(() => setWanted(true), { timeout: 3_000 });
        cancel = () => window.cancelIdleCallback(handle);
      } else {
        const timer = setTimeout(() => setWanted(true), 500);
        cancel = () => clearTimeout(timer);
      }
    });
    return () => {
      stopWaiting();
      cancel();
    };
  }, []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "k") {
        event.preventDefault();
        toggleCommandMenu();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [toggleCommandMenu]);
  const value = useMemo(
    () => ({ isOpen, openCommandMenu, closeCommandMenu, toggleCommandMenu }),
    [isOpen, openCommandMenu, closeCommandMenu, toggleCommandMenu],
  );
  return (
    <CommandMenuContext.Provider value={value}>
      {children}
      {(wanted || isOpen) && <LazyPalette open={isOpen} onOpenChange={setOpen} />}
    </CommandMenuContext.Provider>
  );
}

export function useCommandMenu(): CommandMenuValue {
  const value = useContext(CommandMenuContext);
  if (!value) throw new Error("useCommandMenu must be used within a CommandMenuProvider");
  return value;
}
