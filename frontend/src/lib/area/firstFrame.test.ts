import { afterEach, expect, it, vi } from "vitest";

import { afterFirstFrame, holdFirstFrame, markFirstFrame } from "./firstFrame";

afterEach(() => {
  vi.unstubAllGlobals();
  performance.clearMarks();
});

const frame = () => new Promise((resolve) => setTimeout(resolve, 5));

it("runs work after the first frame once it is drawn, never before, and not when cancelled; the static frame goes with it", async () => {
  // What index.html draws before the application has loaded.
  document.body.insertAdjacentHTML("beforeend", '<div id="first-screen"></div>');
  const staticFrameShown = () => document.getElementById("first-screen") !== null;
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => setTimeout(() => callback(performance.now()), 0));
  const ran: string[] = [];
  const release = holdFirstFrame();
  afterFirstFrame(() => ran.push(`first, marked ${performance.getEntriesByName("corvabel:first-frame").length}`));
  const cancel = afterFirstFrame(() => ran.push("cancelled"));
  cancel();
  markFirstFrame();
  await frame();
  // Held: no frame, no work, and the static frame stays.
  expect(ran).toEqual([]);
  expect(staticFrameShown()).toBe(true);
  release();
  await frame();
  await frame();
  expect(ran).toEqual(["first, marked 1"]);
  expect(staticFrameShown()).toBe(false);
  // Asked after the mark: on a task of its own, soon.
  afterFirstFrame(() => ran.push("later"));
  expect(ran).toEqual(["first, marked 1"]);
  await frame();
  expect(ran).toEqual(["first, marked 1", "later"]);
});
