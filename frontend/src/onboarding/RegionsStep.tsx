// "/onboarding/regions": where to search, remembered per profile.

import { useEffect, useState } from "react";
import { useNavigate } from "react-router";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { trackEvent } from "../lib/analytics/client";
import { RegionPicker } from "../discovery/RegionPicker";
import { profileDefaultRegion, startingRegions } from "../discovery/regions";
import { useAwsProfiles } from "../identity/useAwsProfiles";
import { PrimaryButton, SecondaryButton, StepFooter, useOnboardingPanel, useSkip } from "./OnboardingFrame";
import { isLocalProfile, readKnownProfiles, stepUrl, type Choices } from "./steps";
import { readProfileRegions, writeProfileRegions } from "./storage";

export function RegionsStep({ choices }: { choices: Choices }) {
  const navigate = useNavigate();
  const skip = useSkip();
  const panel = useOnboardingPanel();
  const { profiles, loading } = useAwsProfiles();
  const known = useAppStateSelector((s) => s.profiles);
  const profile = choices.profile!;
  const local = isLocalProfile(readKnownProfiles(known), profile);
  const defaultRegion = profileDefaultRegion(profiles.find((p) => p.name === profile)?.region);
  const [started, setStarted] = useState(false);

  useEffect(() => panel.setProfileRegion(defaultRegion), [defaultRegion, panel]);

  // The starting choice is written into the URL once, when the profile's
  // own region is known.
  useEffect(() => {
    if (started || loading) return;
    setStarted(true);
    const start = startingRegions(choices.regions, readProfileRegions(profile), defaultRegion, local);
    if (start.join(",") !== choices.regions.join(",")) navigate(stepUrl("regions", { ...choices, regions: start }), { replace: true });
  }, [started, loading, choices, profile, defaultRegion, local, navigate]);

  const regions = choices.regions;
  const countText = `${regions.length} ${regions.length === 1 ? "Region" : "Regions"}`;
  return (
    <>
      <main className="flex min-h-0 flex-1 flex-col overflow-auto p-8">
        <h1 className="mb-4 text-2xl font-semibold">Which Regions should Corvabel search?</h1>
        <RegionPicker
          value={regions}
          single={local}
          profileRegion={defaultRegion}
          onChange={(next) => navigate(stepUrl("regions", { ...choices, regions: next }), { replace: true })}
        />
      </main>
      <StepFooter
        step="regions"
        choices={choices}
        status={regions.length === 0 ? "Pick at least one Region" : `${countText} · remembered for ${profile}`}
        secondary={<SecondaryButton onClick={() => skip("regions")}>Skip for now</SecondaryButton>}
        main={
          <PrimaryButton
            disabled={regions.length === 0}
            onClick={() => {
              trackEvent("onboarding_regions_chosen", { count: regions.length, keptProfileRegion: regions.includes(profiles.find((p) => p.name === profile)?.region ?? "") });
              writeProfileRegions(profile, regions);
              navigate(stepUrl("discovery", { ...choices, tab: choices.db }));
            }}
          >
            ⌕ {regions.length === 0 ? "Search Regions" : `Search ${countText}`}
          </PrimaryButton>
        }
      />
    </>
  );
}
