import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { BrowserRouter } from "react-router";

import type { IpcClient } from "../lib/ipc/client";
import { IpcProvider } from "../lib/ipc/IpcProvider";
import { MenuShortcutProvider } from "../lib/menu/MenuShortcutProvider";
import { AppStateProvider, useAppState } from "../lib/state/AppStateProvider";
import { migrateStoredTabs } from "../lib/tabs/migration";
import { ThemeProvider } from "../lib/theme/ThemeProvider";
import { Toaster } from "../lib/toast/Toaster";
import { Providers } from "./contributions";
import { ErrorScreen } from "./shell/ErrorScreen";
import { Workspace } from "./shell/Workspace";
import { UpdateDialog } from "./updates/UpdateDialog";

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
  // shortcuts, the areas' "window" providers (the call ledger), the
  // application state; inside the state, side by side, the update dialog,
  // the routed application (inside the "state" providers, such as the AWS
  // session records, and the error screen: the "screen" providers, such as
  // the console's log lines, then the workspace) and the toasts.
  // (The stored tabs are migrated right after the first state read, before
  // the tab provider mounts.)
  return (
    <ThemeProvider>
      <IpcProvider client={ipc}>
        <QueryClientProvider client={queryClient}>
          <BrowserRouter>
            <div className="flex h-screen w-full flex-col overflow-hidden">
              <MenuShortcutProvider>
                <Providers level="window">
                  <AppStateProvider>
                    <UpdateDialog />
                    <Providers level="state">
                      <ErrorScreen>
                        <Providers level="screen">
                          <MigratedWorkspace />
                        </Providers>
                      </ErrorScreen>
                    </Providers>
                    <Toaster />
                  </AppStateProvider>
                </Providers>
              </MenuShortcutProvider>
            </div>
          </BrowserRouter>
        </QueryClientProvider>
      </IpcProvider>
    </ThemeProvider>
  );
}
