import { useEffect, useLayoutEffect, useState, type ComponentType, type ReactNode } from "react";

import { holdFirstFrame } from "./firstFrame";

// A screen whose code is fetched the first time it is drawn (or when
// `preload` is called), so the first screen of the window does not load and
// parse the editors, grids and dialogs it does not show. Once loaded it draws
// at once, also in later mounts; a failed load can be tried again.
export type LazyScreen<P extends object> = ComponentType<P> & {
  preload: () => Promise<void>;
};

export interface LazyScreenOptions {
  // Drawn while the code loads; by default a line naming the screen.
  fallback?: ReactNode;
}

export function lazyScreen<P extends object>(
  name: string,
  load: () => Promise<ComponentType<P>>,
  options: LazyScreenOptions = {},
): LazyScreen<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  // One load at a time; a failed one is forgotten so the next try loads again.
  const start = () =>
    (pending ??= load().then(
      (screen) => (loaded = screen),
      (error: unknown) => {
        pending = null;
        throw error;
      },
    ));

  function Screen(props: P) {
    const [component, setComponent] = useState<{ screen: ComponentType<P> } | null>(() => (loaded ? { screen: loaded } : null));
    const [failure, setFailure] = useState<{ error: unknown } | null>(null);
    const [attempt, setAttempt] = useState(0);
    // Drawn at start before its code is there: the window's first frame is
    // the one that shows this screen (or its failure), not its loading line.
    const waiting = component === null && failure === null;
    useLayoutEffect(() => {
      if (!waiting) return;
      const release = holdFirstFrame();
      return release;
    }, [waiting]);
    useEffect(() => {
      if (component) return;
      let current = true;
      start().then(
        (screen) => current && setComponent({ screen }),
        (error: unknown) => current && setFailure({ error }),
      );
      return () => {
        current = false;
      };
    }, [component, attempt]);

    if (component) {
      const Loaded = component.screen;
      return <Loaded {...props} />;
    }
    if (failure !== null) {
      return (
        <div className="p-8 text-sm" role="alert" data-testid="screen-load-failed">
          <p>
            {name} could not be loaded: {failure.error instanceof Error ? failure.error.message : String(failure.error)}
          </p>
          <button
            type="button"
            className="mt-2 rounded border px-2 py-1"
            onClick={() => {
              setFailure(null);
              setAttempt((n) => n + 1);
            }}
          >
            Try again
          </button>
        </div>
      );
    }
    return options.fallback !== undefined ? (
      <>{options.fallback}</>
    ) : (
      <div className="p-8 text-sm text-slate-500" aria-busy="true" data-testid="screen-loading">
        Loading {name}…
      </div>
    );
  }
  Screen.displayName = `Lazy(${name})`;
  return Object.assign(Screen, { preload: () => start().then(() => undefined) });
}
