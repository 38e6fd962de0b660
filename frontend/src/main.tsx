import { applyTheme, readStoredTheme } from "./lib/theme/theme";

// The page's entry script is this small module alone: it puts the static
// first frame of index.html in the stored theme, lets the window draw it,
// and only then loads the application's styles and code (./boot), whose
// first evaluation and render take a few hundred milliseconds in which the
// window would otherwise show nothing.
function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
applyTheme(readStoredTheme(storage()));

let started = false;
function start() {
  if (started) return;
  started = true;
  import("./boot").catch((error: unknown) => console.error("The application could not be loaded", error));
}

if (document.visibilityState === "hidden") {
  // A hidden page draws no frame: nothing to wait for.
  start();
} else {
  requestAnimationFrame(() => {
    // The static frame was asked for (bench/startup --marks); the
    // application starts in a task of its own, once that frame is handed
    // to the compositor.
    performance.mark("corvabel:static-frame");
    // The next frame is asked for once the compositor has taken this one.
    requestAnimationFrame(() => performance.mark("corvabel:static-frame-shown"));
    setTimeout(start, 0);
  });
  // Should no frame come (a window that is not drawn), the application
  // starts all the same.
  setTimeout(start, 1000);
}
