// The watcher that opens the onboarding by itself at a first start, and the
// workspace's "is set up" note (the onboarding's own screens come with their
// code when first shown: OnboardingWindow.tsx).

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";

import { holdFirstFrame } from "../lib/area/firstFrame";
import { isOnboardingPath, useTabs } from "../lib/tabs/TabProvider";
import { SETTINGS_TAB_ID } from "../lib/tabs/ids";
import { markOnboardingStarted, useHasResources, useTableDiscoveryEntry } from "./entry";
import { DATABASE_INFO } from "./steps";
import { readOnboardingState, writeOnboardingState } from "./storage";

// Opens the onboarding at a first start: nothing found yet, no tab but the
// discovery settings, and the user never skipped or finished it. Acts at
// most once per page load.
export function OnboardingAutoOpen() {
  const location = useLocation();
  const navigate = useNavigate();
  const hasResources = useHasResources();
  const { tabs } = useTabs();
  const settled = useRef(false);
  const started = useRef(false);
  // Until it has decided, the window's first frame waits: the first screen
  // is the onboarding when it opens, not the workspace it covers.
  const hold = useRef<(() => void) | null>(null);
  useLayoutEffect(() => {
    if (!settled.current && hold.current === null) hold.current = holdFirstFrame();
  });
  useEffect(() => () => hold.current?.(), []);
  useEffect(() => {
    if (settled.current) return;
    const path = location.pathname;
    const applies = readOnboardingState().autoOpen && !hasResources && tabs.every((tab) => tab.id === SETTINGS_TAB_ID);
    if (applies && (path === "/" || path === "/tabs/settings/table-discovery")) {
      if (!started.current) {
        started.current = true;
        markOnboardingStarted("first-run");
      }
      navigate("/onboarding", { replace: true });
      return;
    }
    if (!applies || !isOnboardingPath(path)) settled.current = true;
    // Settled, or the onboarding is drawn (its screen holds the frame itself
    // while its code loads).
    hold.current?.();
  });
  return null;
}

export function SetUpNote() {
  const location = useLocation();
  const { openOnboarding } = useTableDiscoveryEntry();
  const [state, setState] = useState(() => readOnboardingState());
  useEffect(() => setState(readOnboardingState()), [location.pathname]);
  if (isOnboardingPath(location.pathname) || !state.lastDatabase || state.noteDismissed) return null;
  return (
    <div role="status" className="fixed bottom-4 right-4 z-40 w-80 rounded border border-slate-200 bg-white p-3 text-sm shadow dark:border-neutral-800 dark:bg-neutral-900">
      <p className="font-semibold">✓ {DATABASE_INFO[state.lastDatabase].shortName} is set up</p>
      <p>Everything Corvabel found is in the sidebar. Open more from there at any time.</p>
      <div className="mt-2 flex gap-3">
        <button type="button" className="underline" onClick={() => openOnboarding("profile")}>
          Add another profile
        </button>
        <button type="button" className="underline" onClick={() => setState(writeOnboardingState({ noteDismissed: true }))}>
          Dismiss
        </button>
      </div>
    </div>
  );
}
