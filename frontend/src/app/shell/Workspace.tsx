import { Profiler, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";
import { Route, Routes, useLocation, useNavigate } from "react-router";

import { Group, Panel, Separator } from "react-resizable-panels";

import { Home } from "../../onboarding/Home";
import { LogsTool } from "../../activity/LogsTool";
import { SqlRetryRegistryProvider } from "../../lib/sql/SqlRetryRegistry";
import { DockLayout, DockToolSlotsProvider, type DockToolSlots } from "../../lib/dock/Dock";
import { lazyScreen } from "../../lib/area/lazyScreen";
import { DockProvider } from "../../lib/dock/DockProvider";
import { ShortcutsDialogProvider } from "./ShortcutsDialog";
import { Sidebar } from "./Sidebar";
import { SidebarProvider, useSidebar } from "./SidebarProvider";
import { TitleBar } from "./TitleBar";
import { CommandMenuProvider } from "../palette/CommandMenu";
import { PendingScreen, RequestTabHost } from "../../collections/RequestTabHost";
import { SecondarySidebarProvider } from "../../lib/tabs/SecondarySidebarProvider";
import { TableTabProviders } from "../../tables/TableTabProviders";
import { DsqlOpenActionsProvider } from "../../dsql/DsqlOpenActions";
import { EnvironmentProvider } from "../../environments/EnvironmentProvider";
import { ConnectionDialogProvider } from "../../dsql/connections/ConnectionDialog";
import { SchemaPanel } from "../../dsql/catalog/SchemaPanel";
import { ExportNotifications } from "../../jobs/export";
import { snapshotOpener } from "../../snapshots/model";
import { SnapshotProvider } from "../../snapshots/SnapshotProvider";
import { TabStrip } from "../../lib/tabs/TabStrip";
import { TableDiscoveryPage } from "../../discovery/TableDiscoverySettings";
import { OnboardingAutoOpen, OnboardingRoutes, SetUpNote } from "../../onboarding/OnboardingScreens";
import { isOnboardingPath, TabProvider, useTabs } from "../../lib/tabs/TabProvider";
import { countFrameRender } from "./renderCounts";
import { onCrashRequested, throwIfCrashRequested } from "../testHooks";

// The table tab brings the grid and its editors: fetched when a table is first
// opened, not with the window's first screen.
const TableTabScreen = lazyScreen("Table", () => import("../../tables/tab/TableTabScreen").then((m) => m.TableTabScreen));
// The DSQL console brings the SQL editor and the result grid.
const DsqlTabScreen = lazyScreen("DSQL console", () => import("../../dsql/DsqlTabScreen").then((m) => m.DsqlTabScreen));
// The snapshot tab brings the SQL editor and the Arrow reader.
const SnapshotTabScreen = lazyScreen("Snapshot query", () => import("../../snapshots/SnapshotTabScreen").then((m) => m.SnapshotTabScreen));
// The request editor brings the operation forms and the result views.
const RequestTabScreen = lazyScreen("Request", () => import("../../requests/editor/RequestTabLoader").then((m) => m.RequestTabLoader));
// The Athena editor brings the SQL editor too, with its filter builder.
const AthenaEditorScreen = lazyScreen("Athena editor", () => import("../../athena/AthenaEditorScreen").then((m) => m.AthenaEditorScreen));

// Screens that come with their own features; until then each route shows
// its name, so the tabs and paths already work end to end.
function Placeholder({ name }: { name: string }) {
  return <PendingScreen name={name} />;
}

// The workspace's route table, matched in this order.
export function WorkspaceRoutes() {
  return (
    <Routes>
      <Route path="/" element={<Home />} />
      <Route path="/tabs/profiles/:profile/tables/:tableArn" element={<TableTabScreen />} />
      <Route path="/profiles/:profile/tables/:tableArn" element={<TableTabScreen />} />
      <Route path="/requests/:folder/:requestName" element={null} />
      <Route path="/tabs/query/:sourceType/:sourceId" element={<SnapshotTabScreen />} />
      <Route path="/athena/:tableId" element={<AthenaEditorScreen />} />
      <Route path="/dsql/:tabId" element={<DsqlTabScreen />} />
      <Route path="/tabs/settings/table-discovery" element={<TableDiscoveryPage />} />
      <Route path="/onboarding/*" element={null} />
      <Route path="*" element={null} />
    </Routes>
  );
}

// Throws once when automation asked for a crash, to show the error screen.
function CrashProbe() {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => onCrashRequested(rerender), []);
  throwIfCrashRequested();
  return null;
}

// Marks the first frame that shows the workspace with the resolved state.
function FirstFrameMark() {
  useEffect(() => {
    requestAnimationFrame(() => {
      if (performance.getEntriesByName("corvabel:first-frame").length === 0) performance.mark("corvabel:first-frame");
    });
  }, []);
  return null;
}

// The dock tools the frame fills itself.
const DOCK_TOOL_SLOTS: DockToolSlots = { logs: <LogsTool />, schema: <SchemaPanel /> };

// The sidebar panel beside the main panel (tab strip above the dock, whose
// workspace region holds the routed screen and the request-tab host); a
// collapsed sidebar is not drawn and the main panel takes the whole width.
function WorkspaceBody({ children }: { children?: ReactNode }) {
  const { open } = useSidebar();
  return (
    <Group id="workspace-panels" orientation="horizontal" className="min-h-0 flex-1">
      {open && (
        <>
          <Panel id="sidebar" defaultSize="18%" minSize="2%" collapsible collapsedSize="2%">
            <Sidebar />
          </Panel>
          <Separator className="w-px bg-neutral-300 dark:bg-neutral-700" />
        </>
      )}
      <Panel id="main" minSize="30%">
        <div className="flex h-full min-h-0 flex-col">
          <TabStrip />
          <div className="min-h-0 flex-1">
            <Profiler id="dock" onRender={countFrameRender}>
              <DockToolSlotsProvider value={DOCK_TOOL_SLOTS}>
                <DockLayout>
                  <WorkspaceRoutes />
                  <RequestTabHost editor={RequestTabScreen} />
                </DockLayout>
              </DockToolSlotsProvider>
            </Profiler>
          </div>
          {children}
        </div>
      </Panel>
    </Group>
  );
}

// Finished exports offer their snapshot's tab.
function SnapshotExportNotifications() {
  const { addTab } = useTabs();
  const open = useMemo(() => snapshotOpener(addTab), [addTab]);
  return <ExportNotifications openSnapshot={open} />;
}

// The routed application: title bar, sidebar, tab strip, dock and routed
// screen; the onboarding screens replace it (it stays mounted, hidden and
// inert, so its tabs keep their state).
export function Workspace({ children }: { children?: ReactNode }) {
  const location = useLocation();
  const onboarding = isOnboardingPath(location.pathname);
  const workspaceRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    workspaceRef.current?.toggleAttribute("inert", onboarding);
  }, [onboarding]);
  return (
    <TabProvider>
      <DsqlOpenActionsProvider>
      <EnvironmentProvider>
      <ConnectionDialogProvider>
      <SqlRetryRegistryProvider>
      <SnapshotProvider>
      <CommandMenuProvider>
        <ShortcutsDialogProvider>
          <CrashProbe />
          <FirstFrameMark />
          <SnapshotExportNotifications />
          <OnboardingAutoOpen />
          <SetUpNote />
          <div className="flex h-full flex-col" hidden={onboarding} ref={workspaceRef} data-testid="workspace">
            <Profiler id="title-bar" onRender={countFrameRender}>
              <TitleBar />
            </Profiler>
            <SidebarProvider inert={onboarding}>
              <SecondarySidebarProvider>
                <TableTabProviders>
                  <DockProvider>
                    <WorkspaceBody>{children}</WorkspaceBody>
                  </DockProvider>
                </TableTabProviders>
              </SecondarySidebarProvider>
            </SidebarProvider>
          </div>
          {onboarding && (
            <div className="h-full" data-testid="onboarding">
              <OnboardingRoutes />
            </div>
          )}
        </ShortcutsDialogProvider>
      </CommandMenuProvider>
      </SnapshotProvider>
      </SqlRetryRegistryProvider>
      </ConnectionDialogProvider>
      </EnvironmentProvider>
      </DsqlOpenActionsProvider>
    </TabProvider>
  );
}

// Leaves the onboarding screens: used by their own Parts.
export function useLeaveOnboarding() {
  const navigate = useNavigate();
  return () => navigate("/");
}
