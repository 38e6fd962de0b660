import type { ProfilerOnRenderCallback } from "react";

// How often parts of the frame were drawn, counted by React's profiler
// (development builds only; production builds never call it). The window
// benchmark and a test read it to check that a new application state does
// not redraw parts whose inputs did not change.

const counts = new Map<string, number>();

export const countFrameRender: ProfilerOnRenderCallback = (id) => {
  counts.set(id, (counts.get(id) ?? 0) + 1);
};

export function frameRenderCount(id: string): number {
  return counts.get(id) ?? 0;
}

export function resetFrameRenderCounts(): void {
  counts.clear();
}
