import { useMemo } from "react";

import type { PaletteSource } from "../lib/area/palette";
import { usePaletteRequests } from "./usePaletteRequests";

// The palette's requests of the collections.
export function useRequestPaletteItems(): PaletteSource {
  const { requests, notices } = usePaletteRequests();
  const items = useMemo(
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
  return useMemo(() => ({ items, notices }), [items, notices]);
}
