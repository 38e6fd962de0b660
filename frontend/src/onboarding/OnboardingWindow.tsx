// The onboarding's routes, drawn over the whole window.

import { useEffect } from "react";
import { useLocation, useNavigate } from "react-router";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { DatabaseStep } from "./DatabaseStep";
import { DiscoveryStep } from "./DiscoveryStep";
import { OnboardingFrame } from "./OnboardingFrame";
import { ProfileStep } from "./ProfileStep";
import { RegionsStep } from "./RegionsStep";
import { readKnownProfiles, routeOnboarding } from "./steps";

export function OnboardingWindow() {
  return (
    <div className="h-full" data-testid="onboarding">
      <OnboardingRoutes />
    </div>
  );
}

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

