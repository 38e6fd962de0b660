import { configure } from "@testing-library/react";

// A loaded machine is slow, never wrong: lazy chunks, editors and whole
// screens can take seconds to appear while the rest of the build's tests run
// beside these. Every find and wait gets the same generous limit.
configure({ asyncUtilTimeout: 10_000 });

// jsdom has no layout: screens that watch their size get an observer that
// never reports.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
