// The page hooks of automation runs: present only when a WebDriver session
// controls the window, never in a user's window.

declare global {
  interface Window {
    __CORVABEL_TEST__?: { crashNextRender: () => void };
  }
}

let crashPending = false;
const listeners = new Set<() => void>();

export function installTestHooks(): void {
  if (typeof navigator === "undefined" || navigator.webdriver !== true) return;
  window.__CORVABEL_TEST__ = {
    crashNextRender: () => {
      crashPending = true;
      for (const listener of listeners) listener();
    },
  };
}

// Subscribes to crash requests (the workspace re-renders on one).
export function onCrashRequested(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Throws once after crashNextRender was called.
export function throwIfCrashRequested(): void {
  if (!crashPending) return;
  crashPending = false;
  throw new Error("Test crash requested by automation");
}
