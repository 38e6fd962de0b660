import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useState } from "react";
import { BrowserRouter, Route, Routes } from "react-router";

import type { IpcClient } from "../lib/ipc/client";
import { IpcProvider } from "../lib/ipc/IpcProvider";
import { Home } from "../features/home/Home";
import { AppStateProvider } from "./state/AppStateProvider";
import { MenuShortcutProvider } from "./menu/MenuShortcutProvider";

// One query cache for the whole front end: results never go stale by age and
// an unused result is dropped an hour after its last user went away.
export function createQueryClient(): QueryClient {
  return new QueryClient({ defaultOptions: { queries: { staleTime: Infinity, gcTime: 3_600_000 } } });
}

export function App({ ipc }: { ipc: IpcClient }) {
  const [queryClient] = useState(createQueryClient);
  return (
    <IpcProvider client={ipc}>
      <QueryClientProvider client={queryClient}>
        <AppStateProvider>
          <MenuShortcutProvider>
            <BrowserRouter>
              <Routes>
                <Route path="*" element={<Home />} />
              </Routes>
            </BrowserRouter>
          </MenuShortcutProvider>
        </AppStateProvider>
      </QueryClientProvider>
    </IpcProvider>
  );
}
