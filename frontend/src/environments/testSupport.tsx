import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter } from "react-router";

import { AppStateProvider } from "../lib/state/AppStateProvider";
import { EnvironmentProvider } from "./EnvironmentProvider";
import { TabProvider, useTabs, type TabContextValue } from "../lib/tabs/TabProvider";
import { IpcClient } from "../lib/ipc/client";
import { FakeTransport, ok } from "../lib/ipc/fakeTransport";
import { IpcProvider } from "../lib/ipc/IpcProvider";

export class MemoryStore {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

// Renders a screen inside the providers it needs, over a fake shell; the
// tab list starts with `tabs`, the first one active.
export function renderWithShell(
  ui: ReactNode,
  options: { transport: FakeTransport; tabs?: unknown[]; appState?: unknown; active?: string | null },
) {
  const store = new MemoryStore();
  store.setItem("corvabel:tabs", JSON.stringify(options.tabs ?? []));
  const firstId = (options.tabs?.[0] as { id?: string } | undefined)?.id ?? null;
  store.setItem("corvabel:activeTab", JSON.stringify(options.active === undefined ? firstId : options.active));
  options.transport.on("get_app_state", () => ok(JSON.stringify(options.appState ?? {})));
  const view: { tabs: TabContextValue | null } = { tabs: null };
  function Probe() {
    view.tabs = useTabs();
    return null;
  }
  const result = render(
    <IpcProvider client={new IpcClient(options.transport)}>
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter>
          <AppStateProvider>
            <TabProvider storage={store}>
              <EnvironmentProvider>
                {ui}
                <Probe />
              </EnvironmentProvider>
            </TabProvider>
          </AppStateProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>,
  );
  return { ...result, view, tabs: () => view.tabs! };
}

export function argsOf(transport: FakeTransport, name: string): unknown[] {
  return transport.calls.filter((call) => call.name === name).map((call) => JSON.parse(call.argsText));
}

// A command whose answers the test hands out one at a time.
export function deferred(transport: FakeTransport, name: string) {
  const answers: Array<(text: string) => void> = [];
  transport.on(name, () => new Promise<string>((resolve) => answers.push(resolve)));
  return answers;
}
