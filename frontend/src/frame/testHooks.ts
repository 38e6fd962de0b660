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

// Throws after crashNextRender was called, until the error screen caught
// it (the renderer retries a failed render once before giving up, so one
// throw alone would be recovered from silently).
export function throwIfCrashRequested(): void {
  if (crashPending) throw new Error("Test crash requested by automation");
}

// The error screen caught the requested crash: the next render draws again.
export function crashHandled(): void {
  crashPending = false;
}
