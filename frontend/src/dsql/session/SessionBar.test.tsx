import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { dsqlTabStore } from "../store/tabStore";
import { TestBackend, runStatus, session, settle, statement } from "../store/testBackend";
import type { DsqlSessionStatus } from "../../lib/ipc/types/dsql";
import { SessionBar, SessionNotices } from "./SessionBar";
import { ageClock, isBackgroundWork, runClock, sessionPhase } from "./sessionBar";

const TAB = "dsql-c1-console-1";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function mount(status: DsqlSessionStatus, answers: Record<string, (r: Record<string, unknown>) => unknown> = {}) {
  const backend = new TestBackend({ get_dsql_session_status: () => status, ...answers });
  const store = dsqlTabStore(backend.ipc);
  await store.attach(TAB, "c1");
  render(
    <IpcProvider client={backend.ipc}>
      <SessionBar tabId={TAB} />
      <SessionNotices tabId={TAB} />
    </IpcProvider>,
  );
  return { backend, store };
}

describe("session bar texts", () => {
  it.each([
    [session(TAB, "connecting"), null, "connecting"],
    [session(TAB, "idle"), runStatus(TAB, "r1", "running"), "running"],
    [session(TAB, "inTransaction"), null, "inTransaction"],
    [session(TAB, "failedTransaction"), runStatus(TAB, "r1", "completed"), "failedTransaction"],
    [session(TAB, "renewing"), null, "renewing"],
    [session(TAB, "idle"), null, null],
    [session(TAB, "closed"), null, null],
    [null, null, null],
  ])("phase of %j with run %j is %s", (status, run, phase) => {
    expect(sessionPhase(status, run)).toBe(phase);
  });

  it("tells work the back end does on its own from the tab's runs", () => {
    expect(isBackgroundWork(session(TAB, "connecting"), null)).toBe(true);
    expect(isBackgroundWork(session(TAB, "running", { runId: "r1" }), null)).toBe(false);
    expect(isBackgroundWork(session(TAB, "connecting"), runStatus(TAB, "r1", "running"))).toBe(false);
    expect([runClock(65_999), runClock(3_600_000), ageClock(59_000), ageClock(301_000)]).toEqual(["01:05", "60:00", "0:59", "5:01"]);
  });
});

describe("the session bar", () => {
  it("shows an open transaction with its meter and commits it from the bar", async () => {
    const startedAt = new Date(Date.now() - 400_000).toISOString();
    const { backend } = await mount(session(TAB, "inTransaction", { transactionStartedAt: startedAt }), {
      run_dsql_script: () => runStatus(TAB, "r1", "running"),
    });
    expect(screen.getByText("In transaction")).toBeTruthy();
    expect(screen.getByRole("meter", { name: "Transaction age" }).getAttribute("aria-valuenow")).toBe("300");
    expect(screen.getByText("Commit or roll back before DSQL's 5-minute limit")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "COMMIT" }));
    await act(settle);
    expect(backend.requestsOf("run_dsql_script")).toEqual([
      { tabId: TAB, connectionId: "c1", target: { script: "COMMIT;", cursor: 0, selection: null, runAll: true, rowLimit: null } },
    ]);
    // While the COMMIT runs, the bar shows the run.
    backend.emitSession(session(TAB, "running", { runId: "r1", transactionStartedAt: startedAt }));
    await act(settle);
    expect(screen.getByText("Running")).toBeTruthy();
  });

  it("asks before cancelling, naming the open transaction", async () => {
    const run = runStatus(TAB, "r1", "running", { startedAt: new Date().toISOString(), statements: [statement(0), statement(1, { state: "running" })] });
    const { backend } = await mount(session(TAB, "running", { runId: "r1", transactionStartedAt: new Date().toISOString() }), {
      get_dsql_run_status: () => run,
      cancel_dsql_run: () => session(TAB, "idle"),
    });
    expect(await screen.findByText("Running statement 2 of 2")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByText("Cancel the running statement")).toBeTruthy();
    expect(screen.getByText("Your open transaction is rolled back.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Keep running" }));
    expect(backend.requestsOf("cancel_dsql_run")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel statement" }));
    await act(settle);
    expect(backend.requestsOf("cancel_dsql_run")).toEqual([{ tabId: TAB }]);
  });

  it("shows a renewal's reconnect only once it has lasted a second", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { backend } = await mount(session(TAB, "inTransaction"));
    backend.emitSession(session(TAB, "connecting"));
    await act(settle);
    expect(screen.getByTestId("dsql-session-bar").dataset.phase).toBe("inTransaction");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByTestId("dsql-session-bar").dataset.phase).toBe("connecting");
  });

  it("shows the session's notices and dismisses them all at once", async () => {
    const { backend } = await mount(
      session(TAB, "idle", {
        notices: [
          { kind: "transactionRolledBack", message: "Your open transaction was rolled back." },
          { kind: "unknownOutcome", message: "COMMIT lost" },
        ],
      }),
      { ack_dsql_session_notices: () => session(TAB, "idle") },
    );
    expect(screen.getByText("Your open transaction was rolled back.")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("COMMIT lost");
    fireEvent.click(screen.getAllByRole("button", { name: "Dismiss" })[0]!);
    await act(settle);
    expect(backend.requestsOf("ack_dsql_session_notices")).toEqual([{ tabId: TAB }]);
    expect(screen.queryByTestId("dsql-session-notices")).toBeNull();
  });
});
