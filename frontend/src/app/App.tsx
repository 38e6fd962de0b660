import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useState } from "react";
import { BrowserRouter } from "react-router";

import type { IpcClient } from "../lib/ipc/client";
import { IpcProvider } from "../lib/ipc/IpcProvider";
import { ErrorScreen } from "../frame/ErrorScreen";
import { Workspace } from "../frame/routes";
import { migrateStoredTabs } from "../frame/tabs/migration";
import { ThemeProvider } from "../frame/layout/ThemeProvider";
import { Toaster } from "../frame/toast/Toaster";
import { UpdateDialog } from "../frame/updates/UpdateDialog";
import { AppStateProvider, useAppState } from "./state/AppStateProvider";
import { MenuShortcutProvider } from "./menu/MenuShortcutProvider";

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
  return (
    <div className="h-full" data-state-status={state.status}>
      <Workspace />
    </div>
  );
}

export function App({ ipc }: { ipc: IpcClient }) {
  const [queryClient] = useState(createQueryClient);
  return (
    <ThemeProvider>
      <IpcProvider client={ipc}>
        <QueryClientProvider client={queryClient}>
          <BrowserRouter>
            <AppStateProvider>
              <MenuShortcutProvider>
                <ErrorScreen>
                  <MigratedWorkspace />
                </ErrorScreen>
              </MenuShortcutProvider>
            </AppStateProvider>
            <UpdateDialog />
            <Toaster />
          </BrowserRouter>
        </QueryClientProvider>
      </IpcProvider>
    </ThemeProvider>
  );
}
