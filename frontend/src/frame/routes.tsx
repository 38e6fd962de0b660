import { useEffect, useReducer, useRef, type ReactNode } from "react";
import { Route, Routes, useLocation, useNavigate } from "react-router";

import { Home } from "../features/home/Home";
import { PendingScreen, RequestTabHost } from "./tabs/RequestTabHost";
import { SecondarySidebarProvider } from "./tabs/SecondarySidebarProvider";
import { TabStrip } from "./tabs/TabStrip";
import { isOnboardingPath, TabProvider } from "./tabs/TabProvider";
import { onCrashRequested, throwIfCrashRequested } from "./testHooks";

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
      <Route path="/tabs/profiles/:profile/tables/:tableArn" element={<Placeholder name="DynamoDB table" />} />
      <Route path="/profiles/:profile/tables/:tableArn" element={<Placeholder name="DynamoDB table" />} />
      <Route path="/requests/:folder/:requestName" element={null} />
      <Route path="/tabs/query/:sourceType/:sourceId" element={<Placeholder name="Snapshot query" />} />
      <Route path="/athena/:tableId" element={<Placeholder name="Athena editor" />} />
      <Route path="/dsql/:tabId" element={<Placeholder name="DSQL console" />} />
      <Route path="/tabs/settings/table-discovery" element={<Placeholder name="Discover Tables" />} />
      <Route path="/onboarding/*" element={null} />
      <Route path="*" element={null} />
    </Routes>
  );
}

function OnboardingRoutes() {
  return (
    <Routes>
      <Route path="/onboarding" element={<Placeholder name="Choose a database" />} />
      <Route path="/onboarding/profile" element={<Placeholder name="Choose a profile" />} />
      <Route path="/onboarding/regions" element={<Placeholder name="Choose regions" />} />
      <Route path="/onboarding/discovery" element={<Placeholder name="Discovery" />} />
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

// The routed application: tab strip, routed screen and the request-tab
// host; the onboarding screens replace it (it stays mounted, hidden and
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
      <SecondarySidebarProvider>
        <CrashProbe />
        <FirstFrameMark />
        <div className="flex h-full flex-col" hidden={onboarding} ref={workspaceRef} data-testid="workspace">
          <TabStrip />
          <div className="relative min-h-0 flex-1 overflow-auto">
            <WorkspaceRoutes />
            <RequestTabHost />
          </div>
          {children}
        </div>
        {onboarding && (
          <div className="h-full" data-testid="onboarding">
            <OnboardingRoutes />
          </div>
        )}
      </SecondarySidebarProvider>
    </TabProvider>
  );
}

// Leaves the onboarding screens: used by their own Parts.
export function useLeaveOnboarding() {
  const navigate = useNavigate();
  return () => navigate("/");
}
