// The mark "corvabel:first-frame": the first frame that shows the window's
// first screen with its content, which start-up is timed against. A screen
// whose code is still loading when the window first draws holds the mark
// back until it has drawn itself, so a restored tab or the onboarding counts
// once it shows, not while its loading line does.

const MARK = "corvabel:first-frame";
const SHOWN_MARK = "corvabel:first-frame-shown";
const STATIC_FRAME_ID = "first-screen";

let holds = 0;
let wanted = false;
let waiting: Array<() => void> = [];

// Marks `name` unless this page already has: start-up's stages are marked
// once, whatever renders again (bench/startup --marks reads them).
export function markOnce(name: string): void {
  if (performance.getEntriesByName(name).length === 0) performance.mark(name);
}

function marked(): boolean {
  return performance.getEntriesByName(MARK).length > 0;
}

function markOnNextFrame() {
  // When the marked frame was asked for (bench/startup --marks): what lies
  // between it and the mark is the page's drawing, not its scripts.
  markOnce("corvabel:frame-asked");
  requestAnimationFrame(() => {
    if (wanted && holds === 0 && !marked()) {
      performance.mark(MARK);
      // The web view asks for its next frame only once the compositor has
      // taken this one: that frame's callback marks when the screen was
      // shown (bench/startup times the window against it).
      requestAnimationFrame(() => markOnce(SHOWN_MARK));
      // The static frame index.html draws before the application has
      // loaded goes in this same frame, now that the screen covers it.
      document.getElementById(STATIC_FRAME_ID)?.remove();
      const callbacks = waiting;
      waiting = [];
      // In a task of their own: the marked frame is drawn before them.
      if (callbacks.length > 0) setTimeout(() => callbacks.forEach((callback) => callback()), 0);
    }
  });
}

// The window has drawn its frame: mark it on the next frame, or once the
// last hold is released.
export function markFirstFrame(): void {
  wanted = true;
  if (holds === 0) markOnNextFrame();
}

// Holds the mark back until the returned release is called (once is enough;
// later calls do nothing). After the mark is taken, holding does nothing.
export function holdFirstFrame(): () => void {
  if (marked()) return () => {};
  holds += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holds -= 1;
    if (holds === 0 && wanted) markOnNextFrame();
  };
}

// Runs `callback` once the first frame has been drawn (soon, when it already
// has): work the first screen does not show waits for it. The returned
// function cancels it.
export function afterFirstFrame(callback: () => void): () => void {
  let cancelled = false;
  const run = () => {
    if (!cancelled) callback();
  };
  if (marked()) {
    const timer = setTimeout(run, 0);
    return () => clearTimeout(timer);
  }
  waiting.push(run);
  return () => {
    cancelled = true;
  };
}

/** @internal For tests: each test is a fresh page as far as the mark goes
 * (a frame asked for by the one before marks nothing). */
export function resetFirstFrameForTests(): void {
  wanted = false;
  waiting = [];
}
