import { Profiler, useEffect, useLayoutEffect, useReducer, useRef, type ReactNode } from "react";
import { Route, Routes, useLocation } from "react-router";

import { Group, Panel, Separator } from "react-resizable-panels";

import { markFirstFrame, markOnce } from "../../lib/area/firstFrame";
import { DockLayout, DockToolSlotsProvider } from "../../lib/dock/Dock";
import { DockProvider } from "../../lib/dock/DockProvider";
import { SecondarySidebarProvider } from "../../lib/tabs/SecondarySidebarProvider";
import { TabProvider } from "../../lib/tabs/TabProvider";
import { TabStrip } from "../../lib/tabs/TabStrip";
import { CommandMenuProvider } from "../palette/CommandMenu";
import { onCrashRequested, throwIfCrashRequested } from "../testHooks";
import { dockTools, fullWindowScreens, Providers, routes, tabKinds, workspaceParts } from "../contributions";
import { countFrameRender } from "./renderCounts";
import { ShortcutsDialogProvider } from "./ShortcutsDialog";
import { Sidebar } from "./Sidebar";
import { SidebarProvider, useSidebar } from "./SidebarProvider";
import { TitleBar } from "./TitleBar";

// The screens of the tab kinds that keep their open tabs mounted themselves.
const TAB_HOSTS = [...tabKinds.values()].flatMap(({ Host }) => (Host ? [Host] : []));

// The workspace's route table, as the areas give it; any other path shows
// nothing.
export function WorkspaceRoutes() {
  return (
    <Routes>
      {routes.map(({ path, element }) => (
        <Route key={path} path={path} element={element} />
      ))}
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

// Marks the first frame that shows the workspace with the resolved state
// (and every screen it shows drawn, lib/area/firstFrame.ts).
function FirstFrameMark() {
  // When the workspace's first render was committed to the page (start-up's
  // stage before its first frame, bench/startup --marks).
  useLayoutEffect(() => markOnce("corvabel:workspace-committed"), []);
  useEffect(() => markFirstFrame(), []);
  return null;
}

// The sidebar panel beside the main panel (tab strip above the dock, whose
// workspace region holds the routed screen and the kept-mounted tab hosts); a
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
              <DockToolSlotsProvider value={dockTools}>
                <DockLayout>
                  <WorkspaceRoutes />
                  {TAB_HOSTS.map((Host, index) => (
                    <Host key={index} />
                  ))}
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

// The routed application: title bar, sidebar, tab strip, dock and routed
// screen; a full-window screen of an area replaces it (it stays mounted,
// hidden and inert, so its tabs keep their state).
export function Workspace({ children }: { children?: ReactNode }) {
  const location = useLocation();
  const FullWindow = fullWindowScreens.find((screen) => screen.matches(location.pathname))?.Screen;
  const covered = FullWindow !== undefined;
  const workspaceRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    workspaceRef.current?.toggleAttribute("inert", covered);
  }, [covered]);
  return (
    <TabProvider>
      <Providers level="workspace">
        <CommandMenuProvider>
          <ShortcutsDialogProvider>
            <CrashProbe />
            <FirstFrameMark />
            {workspaceParts.map(({ Part }, index) => (
              <Part key={index} />
            ))}
            <div className="flex h-full flex-col" hidden={covered} ref={workspaceRef} data-testid="workspace">
              <Profiler id="title-bar" onRender={countFrameRender}>
                <TitleBar />
              </Profiler>
              <SidebarProvider inert={covered}>
                <SecondarySidebarProvider>
                  <Providers level="tab">
                    <DockProvider>
                      <WorkspaceBody>{children}</WorkspaceBody>
                    </DockProvider>
                  </Providers>
                </SecondarySidebarProvider>
              </SidebarProvider>
            </div>
            {FullWindow && <FullWindow />}
          </ShortcutsDialogProvider>
        </CommandMenuProvider>
      </Providers>
    </TabProvider>
  );
}
