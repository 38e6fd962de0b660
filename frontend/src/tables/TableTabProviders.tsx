import type { ReactNode } from "react";

import { TableSelectionProvider } from "./selection/TableSelectionProvider";
import { StagedUpdatesProvider } from "./staged/StagedUpdatesProvider";

// What the table tabs keep beside their tab records, above the routed screen
// and the dock (whose inspector edits items of the active tab).
export function TableTabProviders({ children }: { children: ReactNode }) {
  return (
    <TableSelectionProvider>
      <StagedUpdatesProvider>{children}</StagedUpdatesProvider>
    </TableSelectionProvider>
  );
}
