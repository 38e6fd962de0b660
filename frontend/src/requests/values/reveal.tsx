import { createContext, useContext, useEffect, useRef } from "react";

// Revealing an editor field path: the window event "wexl-reveal-field"
// (detail: the path) lets collapsed parts open themselves, and on the next
// frame the element carrying the path (else the deepest one whose path is a
// prefix of it) is opened, scrolled to and focused. The request editor
// provides its own reveal (it first focuses the operation and chooses its
// concerns tab) through `RevealFieldProvider`; without one the plain reveal
// below applies.

export const REVEAL_FIELD_EVENT = "wexl-reveal-field";

// The path equals the prefix or lies below it (a "." or "[" step follows).
export function pathWithin(path: string, prefix: string): boolean {
  if (!path.startsWith(prefix)) return false;
  const next = path[prefix.length];
  return next === undefined || next === "." || next === "[";
}

export function dispatchRevealField(path: string): void {
  window.dispatchEvent(new CustomEvent(REVEAL_FIELD_EVENT, { detail: path }));
}

// The element for a path: the exact one, else the deepest prefix.
export function elementForPath(root: ParentNode, path: string): HTMLElement | null {
  let best: HTMLElement | null = null;
  let bestLength = -1;
  for (const element of root.querySelectorAll<HTMLElement>("[data-field-path]")) {
    const own = element.getAttribute("data-field-path")!;
    if (own === path) return element;
    if (own.length > bestLength && pathWithin(path, own)) {
      best = element;
      bestLength = own.length;
    }
  }
  return best;
}

const FOCUSABLE = "input, select, textarea, [contenteditable='true'], button";

export function focusFieldElement(element: HTMLElement): void {
  for (let node: HTMLElement | null = element; node; node = node.parentElement) {
    if (node instanceof HTMLDetailsElement && !node.open) node.open = true;
  }
  const target = element.matches(FOCUSABLE)
    ? element
    : (element.querySelector<HTMLElement>("[aria-invalid='true']") ?? element.querySelector<HTMLElement>(FOCUSABLE) ?? element);
  target.scrollIntoView?.({ block: "nearest" });
  target.focus();
}

export function revealField(path: string): void {
  dispatchRevealField(path);
  requestAnimationFrame(() => {
    const element = elementForPath(document, path);
    if (element) focusFieldElement(element);
  });
}

const RevealContext = createContext<(path: string) => void>(revealField);
export const RevealFieldProvider = RevealContext.Provider;
export const useRevealField = () => useContext(RevealContext);

// Calls the handler for every reveal event whose path lies within `prefix`.
export function useRevealListener(prefix: string, handler: (path: string) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const listen = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail === "string" && pathWithin(detail, prefix)) latest.current(detail);
    };
    window.addEventListener(REVEAL_FIELD_EVENT, listen);
    return () => window.removeEventListener(REVEAL_FIELD_EVENT, listen);
  }, [prefix]);
}
