import { activityArea } from "../activity/area";
import { athenaArea } from "../athena/area";
import { collectionsArea } from "../collections/area";
import { discoveryArea } from "../discovery/area";
import { dsqlArea } from "../dsql/area";
import { environmentsArea } from "../environments/area";
import { identityArea } from "../identity/area";
import type { AreaEntry } from "../lib/area/entry";
import { onboardingArea } from "../onboarding/area";
import { requestsArea } from "../requests/area";
import { snapshotsArea } from "../snapshots/area";
import { tablesArea } from "../tables/area";

// Every area of the window, by its entry module: the one place the
// application names them (scripts/check-frontend-layering holds it to that).
export const areas: readonly AreaEntry[] = [
  activityArea,
  athenaArea,
  collectionsArea,
  discoveryArea,
  dsqlArea,
  environmentsArea,
  identityArea,
  onboardingArea,
  requestsArea,
  snapshotsArea,
  tablesArea,
];
