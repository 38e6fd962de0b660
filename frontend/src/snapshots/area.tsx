import { useMemo } from "react";

import { ExportNotifications } from "../jobs/export";
import type { AreaEntry, SidebarSectionProps } from "../lib/area/entry";
import { lazyScreen } from "../lib/area/lazyScreen";
import { useTabs } from "../lib/tabs/TabProvider";
import { snapshotOpener } from "./model";
import { SnapshotProvider } from "./SnapshotProvider";
import { SnapshotTitle } from "./SnapshotTitle";

// The snapshot tab brings the SQL editor and the Arrow reader.
const SnapshotTabScreen = lazyScreen("Snapshot query", () => import("./SnapshotTabScreen").then((m) => m.SnapshotTabScreen));
// The sidebar's list comes when the section is first shown.
const SnapshotsSidebar = lazyScreen<SidebarSectionProps>("Snapshots", () => import("./SnapshotsSidebar").then((m) => m.SnapshotsSidebar), { fallback: null });

// Finished exports offer their snapshot's tab.
function SnapshotExportNotifications() {
  const { addTab } = useTabs();
  const open = useMemo(() => snapshotOpener(addTab), [addTab]);
  return <ExportNotifications openSnapshot={open} />;
}

// Table snapshots: the sidebar's list, a SQL tab per snapshot, and the tab
// a finished export offers.
export const snapshotsArea: AreaEntry = {
  routes: [{ path: "/tabs/query/:sourceType/:sourceId", element: <SnapshotTabScreen /> }],
  sidebarSections: [{ id: "snapshots", tooltip: "Snapshots", glyph: "◷", order: 50, Section: SnapshotsSidebar }],
  tabKinds: [{ kind: "sql", section: "snapshots", Title: SnapshotTitle }],
  providers: [{ level: "workspace", order: 50, Provider: SnapshotProvider }],
  workspaceParts: [{ order: 10, Part: SnapshotExportNotifications }],
};
