// How the workspace enters table discovery: the settings tab once something
// is known, else the onboarding; and the page's onboarding start time.

import { useLocation, useNavigate } from "react-router";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { trackEvent } from "../lib/analytics/client";
import { isOnboardingPath, useTabConstructors } from "../lib/tabs/TabProvider";
import { readOnboardingState } from "./storage";
import { NO_CHOICES, stepUrl, type Step } from "./steps";

function count(value: object): number {
  return Array.isArray(value) ? value.length : Object.keys(value).length;
}

let startedAt = Date.now();

// When `onboarding_started` was last sent (page load until then).
export function onboardingStartTime(): number {
  return startedAt;
}

export function markOnboardingStarted(entry: "first-run" | "button" | "add-profile"): void {
  startedAt = Date.now();
  trackEvent("onboarding_started", { entry });
}

export function useHasResources(): boolean {
  return useAppStateSelector(
    (state) => count(state.databases) + count(state.athenaTables) + count(state.dsqlClusters) + count(state.dsqlConnections) > 0,
  );
}

export function useTableDiscoveryEntry() {
  const hasResources = useHasResources();
  const navigate = useNavigate();
  const location = useLocation();
  const { newSettingsTab } = useTabConstructors();
  const openOnboarding = (step: Step = "database") => {
    markOnboardingStarted(step === "profile" ? "add-profile" : "button");
    const lastDatabase = step === "profile" ? readOnboardingState().lastDatabase : null;
    navigate(stepUrl(step, { ...NO_CHOICES, db: lastDatabase }));
  };
  return {
    hasResources,
    // The older name, kept for the screens that read it.
    known: hasResources,
    openOnboarding,
    openDiscovery: () => {
      if (isOnboardingPath(location.pathname)) return;
      if (hasResources) newSettingsTab();
      else openOnboarding("database");
    },
  };
}
