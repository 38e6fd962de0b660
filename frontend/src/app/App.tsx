import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { BrowserRouter } from "react-router";

import { AwsCallLedgerProvider } from "../activity/AwsCallLedgerProvider";
import { ConsoleProvider } from "../activity/ConsoleProvider";
import type { IpcClient } from "../lib/ipc/client";
import { IpcProvider } from "../lib/ipc/IpcProvider";
import { ErrorScreen } from "./shell/ErrorScreen";
import { Workspace } from "./shell/Workspace";
import { migrateStoredTabs } from "../lib/tabs/migration";
import { ThemeProvider } from "../lib/theme/ThemeProvider";
import { Toaster } from "../lib/toast/Toaster";
import { UpdateDialog } from "./updates/UpdateDialog";
import { AwsSessionProvider } from "../identity/AwsSessionProvider";
import { AppStateProvider, useAppState } from "../lib/state/AppStateProvider";
import { MenuShortcutProvider } from "../lib/menu/MenuShortcutProvider";

// One query cache for the whole front end: results never go stale by age and
// an unused result is dropped an hour after its last user went away.
export function createQueryClient(): QueryClient {
  return new QueryClient({ defaultOptions: { queries: { staleTime: Infinity, gcTime: 3_600_000 } } });
}

// The stored tabs are migrated once, after the first state read and before
// the tab provider mounts (the state provider renders nothing before).
let migrated = false;
function MigratedWorkspace() {
  useAppState();
  if (!migrated) {
    migrated = true;
    try {
      migrateStoredTabs(window.localStorage);
    } catch (error) {
      console.warn("Stored tabs could not be migrated", error);
    }
  }
  const state = useAppState();
  // The same element every time: a new application state re-renders only the
  // screens that read it, not the whole frame.
  const workspace = useMemo(() => <Workspace />, []);
  return (
    <div className="h-full" data-state-status={state.status}>
      {workspace}
    </div>
  );
}

export function App({ ipc }: { ipc: IpcClient }) {
  const [queryClient] = useState(createQueryClient);
  // Outermost first: theme, query cache, router, a full-window column, menu
  // shortcuts, the call ledger, the application state; inside the state,
  // side by side, the update dialog, the routed application (inside the AWS
  // session records and the error screen: the console's log lines, then the
  // workspace) and the toasts.
  // (The stored tabs are migrated right after the first state read, before
  // the tab provider mounts.)
  return (
    <ThemeProvider>
      <IpcProvider client={ipc}>
        <QueryClientProvider client={queryClient}>
          <BrowserRouter>
            <div className="flex h-screen w-full flex-col overflow-hidden">
              <MenuShortcutProvider>
                <AwsCallLedgerProvider>
                  <AppStateProvider>
                    <UpdateDialog />
                    <AwsSessionProvider>
                      <ErrorScreen>
                        <ConsoleProvider>
                          <MigratedWorkspace />
                        </ConsoleProvider>
                      </ErrorScreen>
                    </AwsSessionProvider>
                    <Toaster />
                  </AppStateProvider>
                </AwsCallLedgerProvider>
              </MenuShortcutProvider>
            </div>
          </BrowserRouter>
        </QueryClientProvider>
      </IpcProvider>
    </ThemeProvider>
  );
}
