import { useMemo } from "react";

import type { PaletteItem } from "../lib/area/palette";
import { usePaletteRequests } from "./usePaletteRequests";

// The palette's requests of the collections.
export function useRequestPaletteItems(): PaletteItem[] {
  const requests = usePaletteRequests();
  return useMemo(
    () =>
      requests.map((request) => ({
        id: request.id,
        type: request.type,
        group: request.group,
        label: request.label,
        subLabel: request.subLabel,
        secondaryInfo: request.secondaryInfo,
        detail: request.detail,
        run: request.run,
      })),
    [requests],
  );
}
