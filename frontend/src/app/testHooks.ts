// The page hooks of automation runs: present only when a WebDriver session
// controls the window, never in a user's window.

import type { IpcTransport } from "../lib/ipc/transport";

declare global {
  interface Window {
    __CORVABEL_TEST__?: { crashNextRender: () => void; openedUrls: () => string[] };
  }
}

// The addresses the page asked the shell to open in the desktop browser.
// Under automation the shell starts no browser, so the test plays it.
const openedUrls: string[] = [];

let crashPending = false;
const listeners = new Set<() => void>();

export function installTestHooks(): void {
  if (typeof navigator === "undefined" || navigator.webdriver !== true) return;
  window.__CORVABEL_TEST__ = {
    crashNextRender: () => {
      crashPending = true;
      for (const listener of listeners) listener();
    },
    openedUrls: () => [...openedUrls],
  };
}

// Under automation, notes every address the shell accepted to open.
export function recordOpenedUrls(transport: IpcTransport): IpcTransport {
  if (!window.__CORVABEL_TEST__) return transport;
  return {
    addEventSink: (sink) => transport.addEventSink(sink),
    addChannelSink: (sink) => transport.addChannelSink(sink),
    async invoke(name, argsText) {
      const reply = await transport.invoke(name, argsText);
      if (name === "plugin:shell|open") {
        try {
          const accepted = (JSON.parse(reply) as { ok?: unknown }).ok === true;
          const path = (JSON.parse(argsText) as { path?: unknown }).path;
          if (accepted && typeof path === "string") openedUrls.push(path);
        } catch {
          // Not an envelope: nothing was opened.
        }
      }
      return reply;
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
