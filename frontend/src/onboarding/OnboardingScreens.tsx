// The onboarding's routes, the watcher that opens it by itself at a first
// start, and the workspace's "is set up" note.

import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { isOnboardingPath, useTabs } from "../lib/tabs/TabProvider";
import { SETTINGS_TAB_ID } from "../lib/tabs/ids";
import { DatabaseStep } from "./DatabaseStep";
import { DiscoveryStep } from "./DiscoveryStep";
import { markOnboardingStarted, useHasResources, useTableDiscoveryEntry } from "./entry";
import { OnboardingFrame } from "./OnboardingFrame";
import { ProfileStep } from "./ProfileStep";
import { RegionsStep } from "./RegionsStep";
import { DATABASE_INFO, readKnownProfiles, routeOnboarding } from "./steps";
import { readOnboardingState, writeOnboardingState } from "./storage";

export function OnboardingRoutes() {
  const location = useLocation();
  const navigate = useNavigate();
  const profiles = useAppStateSelector((s) => s.profiles);
  const routed = routeOnboarding(location.pathname, location.search, readKnownProfiles(profiles));
  useEffect(() => {
    if (routed.redirect) navigate(routed.redirect, { replace: true });
  }, [routed.redirect, navigate]);
  if (routed.redirect) return null;
  const { step, choices } = routed;
  return (
    <OnboardingFrame step={step} choices={choices}>
      {step === "database" && <DatabaseStep choices={choices} />}
      {step === "profile" && <ProfileStep choices={choices} />}
      {step === "regions" && <RegionsStep key={choices.profile ?? ""} choices={choices} />}
      {step === "discovery" && <DiscoveryStep key={choices.profile ?? ""} choices={choices} />}
    </OnboardingFrame>
  );
}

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
