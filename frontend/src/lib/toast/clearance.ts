import { useLayoutEffect, type RefObject } from "react";

// The toasts keep clear of the bars of actions registered here (a step's
// footer with its main button): the toast area's bottom edge sits above the
// highest of them, so a toast never covers the button that goes on.

const bars = new Set<HTMLElement>();

export const TOAST_CLEARANCE = "--toast-clearance";

function update() {
  let clearance = 0;
  for (const bar of bars) {
    const box = bar.getBoundingClientRect();
    if (box.height > 0) clearance = Math.max(clearance, window.innerHeight - box.top);
  }
  document.documentElement.style.setProperty(TOAST_CLEARANCE, `${Math.max(0, Math.round(clearance))}px`);
}

// While the element of `ref` is shown, toasts stay above it.
export function useToastClearance(ref: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const bar = ref.current;
    if (!bar) return;
    bars.add(bar);
    update();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    observer?.observe(bar);
    window.addEventListener("resize", update);
    return () => {
      bars.delete(bar);
      observer?.disconnect();
      window.removeEventListener("resize", update);
      update();
    };
  }, [ref]);
}
