import { useCallback } from "react";

import type { AreaEntry, SidebarSectionProps } from "../lib/area/entry";
import { lazyScreen } from "../lib/area/lazyScreen";
import { ConnectionDialogProvider } from "./connections/ConnectionDialog";
import { DsqlSidebarSection } from "./connections/DsqlSidebarSection";
import { DsqlTitle } from "./connections/DsqlTitle";
import { DsqlOpenActionsProvider } from "./DsqlOpenActions";

// The DSQL console brings the SQL editor and the result grid.
const DsqlTabScreen = lazyScreen("DSQL console", () => import("./DsqlTabScreen").then((m) => m.DsqlTabScreen));
// The dock's schema comes when first shown.
const SchemaPanel = lazyScreen("Schema", () => import("./catalog/SchemaPanel").then((m) => m.SchemaPanel), { fallback: null });

const NOTHING_EXPANDED: ReadonlySet<string> = new Set();

// The sidebar keeps which clusters and catalogues are open while another
// section is shown.
function DsqlSection({ state, setState }: SidebarSectionProps) {
  const setExpanded = useCallback(
    (change: (s: Set<string>) => Set<string>) =>
      setState((previous) => {
        const current = (previous as Set<string> | undefined) ?? new Set<string>();
        const next = change(current);
        return next === current ? previous : next;
      }),
    [setState],
  );
  return <DsqlSidebarSection expanded={(state as ReadonlySet<string> | undefined) ?? NOTHING_EXPANDED} setExpanded={setExpanded} />;
}

// Aurora DSQL: the sidebar's clusters and connections with their catalogues,
// a console or table tab per connection, the connection dialog and the
// dock's schema of the table in focus.
export const dsqlArea: AreaEntry = {
  routes: [{ path: "/dsql/:tabId", element: <DsqlTabScreen /> }],
  sidebarSections: [{ id: "dsql", tooltip: "Aurora DSQL", glyph: "⛁", order: 40, Section: DsqlSection }],
  tabKinds: [{ kind: "dsql", section: "dsql", Title: DsqlTitle, usesProfile: true }],
  palette: { order: 30, load: () => import("./paletteItems").then((m) => m.useDsqlPaletteItems) },
  providers: [
    { level: "workspace", order: 10, Provider: DsqlOpenActionsProvider },
    { level: "workspace", order: 30, Provider: ConnectionDialogProvider },
  ],
  dockTools: { schema: SchemaPanel },
};
