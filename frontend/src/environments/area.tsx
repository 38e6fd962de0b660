import type { CSSProperties } from "react";

import type { AreaEntry } from "../lib/area/entry";
import { EnvironmentProvider } from "./EnvironmentProvider";
import { EnvironmentSelectors } from "./EnvironmentSelectors";

function Selectors() {
  return (
    <span style={{ WebkitAppRegion: "no-drag" } as CSSProperties}>
      <EnvironmentSelectors />
    </span>
  );
}

// The global and collection environments: the title bar chooses them for
// the request tab in focus.
export const environmentsArea: AreaEntry = {
  providers: [{ level: "workspace", order: 20, Provider: EnvironmentProvider }],
  titleBarItems: [{ slot: "end", order: 10, shows: (tab) => tab?.type === "request", Item: Selectors }],
};
