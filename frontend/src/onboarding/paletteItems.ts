import { useMemo, useRef } from "react";

import type { PaletteItem } from "../lib/area/palette";
import { useTableDiscoveryEntry } from "./entry";

// The palette's way into discovery.
export function useOnboardingPaletteItems(): PaletteItem[] {
  // The discovery entry changes with every render; the item calls its newest version.
  const { openDiscovery } = useTableDiscoveryEntry();
  const latest = useRef(openDiscovery);
  latest.current = openDiscovery;
  return useMemo(
    () => [
      {
        id: "action-manage-profiles",
        type: "action",
        group: "action",
        label: "Manage AWS profiles",
        subLabel: "Configure AWS credentials and regions",
        run: () => latest.current(),
      },
    ],
    [],
  );
}
