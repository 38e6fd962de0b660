import { useEffect, type ReactNode } from "react";

import type { AreaEntry } from "../lib/area/entry";
import { lazyScreen } from "../lib/area/lazyScreen";
import { isOnboardingPath } from "../lib/tabs/TabProvider";
import { DiscoverAthenaTablesButton, DiscoverTablesButton, SettingsButton } from "./DiscoveryButtons";
import { Home } from "./Home";
import { OnboardingAutoOpen, SetUpNote } from "./OnboardingScreens";
import { readOnboardingState } from "./storage";

// Its steps (forms, discovery, the cluster cards) come when it first opens:
// most starts never show it.
const OnboardingWindow = lazyScreen("Onboarding", () => import("./OnboardingWindow").then((m) => m.OnboardingWindow));

// While the first state read is under way, a window that may still open the
// onboarding by itself fetches its code, so a first start does not wait for
// it after the state has come.
function OnboardingPrefetch({ children }: { children: ReactNode }) {
  useEffect(() => {
    if (readOnboardingState().autoOpen) OnboardingWindow.preload().catch(() => {});
  }, []);
  return <>{children}</>;
}

// The home screen and the onboarding, which takes the whole window: opened
// by itself at a first start, or from the ways into discovery it adds to the
// sidebar, the title bar and the palette.
export const onboardingArea: AreaEntry = {
  routes: [
    { path: "/", element: <Home /> },
    { path: "/onboarding/*", element: null },
  ],
  fullWindow: { matches: isOnboardingPath, Screen: OnboardingWindow },
  providers: [{ level: "window", order: 90, Provider: OnboardingPrefetch }],
  workspaceParts: [
    { order: 20, Part: OnboardingAutoOpen },
    { order: 30, Part: SetUpNote },
  ],
  sectionActions: [
    { section: "tables", Action: DiscoverTablesButton },
    { section: "athena", Action: DiscoverAthenaTablesButton },
  ],
  titleBarItems: [{ slot: "actions", order: 10, Item: SettingsButton }],
  palette: { order: 50, load: () => import("./paletteItems").then((m) => m.useOnboardingPaletteItems) },
};
