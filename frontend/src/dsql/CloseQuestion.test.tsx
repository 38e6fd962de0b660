import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it } from "vitest";

import { IpcProvider } from "../lib/ipc/IpcProvider";
import type { DsqlRunStatus, DsqlSessionStatus } from "../lib/ipc/types/dsql";
import { newDsqlConsoleTab, type DsqlConnectionRecord } from "../lib/tabs/ids";
import { TabProvider, useTabs } from "../lib/tabs/TabProvider";
import { DsqlCloseQuestion } from "./CloseQuestion";
import { DsqlTabStore } from "./store/tabStore";
import { TestBackend } from "./store/testBackend";

afterEach(cleanup);

const CONNECTION = { id: "c1", profileName: "dev" } as DsqlConnectionRecord;

function session(tabId: string, state: DsqlSessionStatus["state"], transactionStartedAt: string | null = null): DsqlSessionStatus {
  return { tabId, connectionId: "c1", state, transactionStartedAt, notices: [], runId: state === "running" ? "r1" : null };
}

function running(tabId: string): DsqlRunStatus {
  return { tabId, runId: "r1", state: "running", startedAt: "2026-01-01T00:00:00+00:00", finishedAt: null, statements: [], error: null } as unknown as DsqlRunStatus;
}

// A console tab whose session and run are as given, with the close question over it.
async function setup(status: DsqlSessionStatus["state"], inTransaction: boolean, runIsRunning: boolean) {
  const tab = newDsqlConsoleTab(CONNECTION, "shop", []);
  const values = new Map<string, string>([
    ["corvabel:tabs", JSON.stringify([tab])],
    ["corvabel:activeTab", JSON.stringify(tab.id)],
  ]);
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  const backend = new TestBackend({
    get_dsql_session_status: () => session(tab.id, status, inTransaction ? "2026-01-01T00:00:00+00:00" : null),
    get_dsql_run_status: () => (runIsRunning ? running(tab.id) : null),
  });
  const store = new DsqlTabStore(backend.ipc);
  await act(async () => store.attach(tab.id, "c1"));
  const seen: { tabs: ReturnType<typeof useTabs> | null } = { tabs: null };
  function Probe() {
    seen.tabs = useTabs();
    return null;
  }
  render(
    <IpcProvider client={backend.ipc}>
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter>
          <TabProvider storage={storage}>
            <DsqlCloseQuestion store={store} discardStaged={async () => true} />
            <Probe />
          </TabProvider>
        </MemoryRouter>
      </QueryClientProvider>
    </IpcProvider>,
  );
  return { tab, tabs: () => seen.tabs! };
}

describe("DsqlCloseQuestion", () => {
  it("asks before a tab whose statement runs closes; closing cancels it", async () => {
    const cases = [
      { state: "running", inTransaction: false, run: true, title: "Close the tab while its statement runs?", close: "Cancel the statement and close", rolledBackToo: false },
      { state: "running", inTransaction: true, run: true, title: "Close the tab while its statement runs?", close: "Cancel the statement and close", rolledBackToo: true },
      { state: "inTransaction", inTransaction: true, run: false, title: "Close the tab with its open transaction?", close: "Roll back and close", rolledBackToo: false },
    ] as const;
    for (const c of cases) {
      const { tab, tabs } = await setup(c.state, c.inTransaction, c.run);
      for (const [answer, closed] of [["Keep tab", false], [c.close, true]] as const) {
        let result: Promise<boolean> = Promise.resolve(false);
        act(() => void (result = tabs().requestCloseTab(tab.id)));
        const dialog = await screen.findByRole("dialog", { name: c.title });
        if (c.run) {
          expect(dialog.textContent).toContain("Closing the tab cancels it on the server first");
          expect(dialog.textContent).toContain("recorded in Logs");
          expect(dialog.textContent?.includes("open transaction is rolled back too")).toBe(c.rolledBackToo);
        }
        fireEvent.click(screen.getByRole("button", { name: answer }));
        await act(async () => expect(await result).toBe(closed));
        expect(tabs().tabs.some((t) => t.id === tab.id)).toBe(!closed);
      }
      cleanup();
    }
  });

  it("closes an idle tab without asking", async () => {
    const { tab, tabs } = await setup("idle", false, false);
    await act(async () => expect(await tabs().requestCloseTab(tab.id)).toBe(true));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
