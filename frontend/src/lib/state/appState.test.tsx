import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { IpcClient } from "../ipc/client";
import { IpcProvider } from "../ipc/IpcProvider";
import { FakeTransport, err, ok } from "../ipc/fakeTransport";
import { asyncReducer, normalizeAppState, shareUnchanged } from "./appState";
import { AppStateProvider, useAppState } from "./AppStateProvider";

describe("normalizeAppState", () => {
  it("fills every missing field and gives old collections fresh pending operations", () => {
    const state = normalizeAppState({
      profiles: [{ name: "dev" }],
      requestCollections: [
        { folderName: "a", folderPath: "/c/a", requests: [{ name: "r", operations: [{ id: "x", status: "done" }] }] },
        { folderName: "b", folderPath: "/c/b" },
      ],
    });
    expect(state.databases).toEqual({});
    expect(state.dsqlClusters).toEqual([]);
    expect(state.profiles).toEqual([{ name: "dev" }]);
    const operation = (state.requestCollections[0]!.requests[0]!.operations as Array<{ id: string; status: string }>)[0]!;
    expect(operation.status).toBe("pending");
    expect(operation.id).not.toBe("x");
    expect(operation.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(state.requestCollections[1]).toEqual({
      folderName: "b",
      folderPath: "/c/b",
      requests: [],
      collectionEnvironments: {},
    });
    expect(normalizeAppState(null).tableExports).toEqual([]);
  });

  it("keeps the previous value of every field whose data did not change", () => {
    const first = normalizeAppState({ databases: { dev: { "us-east-1": [{ name: "a", arn: "x", size: 1 }] } }, profiles: [] });
    const same = shareUnchanged(first, normalizeAppState(JSON.parse(JSON.stringify(first))));
    expect(same).toBe(first);
    const changed = shareUnchanged(first, { ...first, profiles: [{ name: "dev" }] });
    expect(changed).not.toBe(first);
    expect(changed.databases).toBe(first.databases);
    expect(changed.profiles).toEqual([{ name: "dev" }]);
    const deeper = shareUnchanged(first, normalizeAppState({ databases: { dev: { "us-east-1": [{ name: "a", arn: "x", size: 2 }] } } }));
    expect(deeper.databases).not.toBe(first.databases);
    expect(shareUnchanged(first, { ...first, athenaTables: { dev: [] } }).athenaTables).toEqual({ dev: [] });
  });

  it("refuses an unknown action", () => {
    expect(() => asyncReducer({ status: "idle", data: null, error: null }, { type: "odd" } as never)).toThrow(
      "Unhandled action type: odd",
    );
  });
});

function Probe() {
  const state = useAppState();
  return (
    <p data-testid="probe">
      {state.status}:{state.profiles.map((p) => String(p.name)).join(",")}
    </p>
  );
}

function renderWith(transport: FakeTransport) {
  return render(
    <IpcProvider client={new IpcClient(transport)}>
      <AppStateProvider>
        <Probe />
      </AppStateProvider>
    </IpcProvider>,
  );
}

afterEach(cleanup);

const flush = () => act(async () => {
  await new Promise((resolve) => setTimeout(resolve, 0));
});

describe("AppStateProvider", () => {
  it("renders nothing before the first read, then re-reads once per app_state_updated", async () => {
    const transport = new FakeTransport().on("get_app_state", () => ok('{"profiles":[{"name":"dev"}]}'));
    renderWith(transport);
    expect(screen.queryByTestId("probe")).toBeNull();
    await flush();
    expect(screen.getByTestId("probe").textContent).toBe("resolved:dev");

    act(() => transport.emit("app_state_updated", '{"anything":1}'));
    act(() => transport.emit("app_state_updated"));
    await flush();
    expect(transport.callsOf("get_app_state")).toBe(3);
  });

  it("keeps the newest-started read when an older one answers last", async () => {
    const answers: Array<(text: string) => void> = [];
    const transport = new FakeTransport();
    transport.on("get_app_state", () => new Promise<string>((resolve) => answers.push(resolve)));
    renderWith(transport);
    await flush();
    answers[0]!(ok('{"profiles":[{"name":"first"}]}'));
    await flush();

    act(() => transport.emit("app_state_updated"));
    act(() => transport.emit("app_state_updated"));
    await flush();
    expect(screen.getByTestId("probe").textContent).toBe("pending:first");
    answers[2]!(ok('{"profiles":[{"name":"newest"}]}'));
    await flush();
    answers[1]!(ok('{"profiles":[{"name":"stale"}]}'));
    await flush();
    expect(screen.getByTestId("probe").textContent).toBe("resolved:newest");
  });

  it("shows the defaults after a failed re-read and offers a retry when the first read fails", async () => {
    let fail = true;
    const transport = new FakeTransport().on("get_app_state", () =>
      fail ? err('"Failed to lock state"') : ok('{"profiles":[{"name":"dev"}]}'),
    );
    renderWith(transport);
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("Failed to lock state");
    fail = false;
    act(() => screen.getByRole("button", { name: "Try again" }).click());
    await flush();
    expect(screen.getByTestId("probe").textContent).toBe("resolved:dev");

    fail = true;
    act(() => transport.emit("app_state_updated"));
    await flush();
    expect(screen.getByTestId("probe").textContent).toBe("rejected:");
  });

  it("names the Athena revision it holds and keeps its Athena maps while the back end leaves them out", async () => {
    const full = (revision: number, table: string) =>
      ok(JSON.stringify({ profiles: [{ name: table }], athenaTables: { [table]: { name: table } }, athenaCatalogs: { c: {} }, athenaRevision: revision }));
    const answers = [full(5, "orders"), ok('{"profiles":[{"name":"same"}],"athenaRevision":5}'), full(6, "sales")];
    const transport = new FakeTransport().on("get_app_state", () => answers.shift()!);
    let seen: ReturnType<typeof useAppState> | null = null;
    function Tables() {
      seen = useAppState();
      return null;
    }
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <AppStateProvider>
          <Tables />
        </AppStateProvider>
      </IpcProvider>,
    );
    await flush();
    const first = seen!.athenaTables;
    expect(Object.keys(first)).toEqual(["orders"]);

    act(() => transport.emit("app_state_updated"));
    await flush();
    expect(seen!.profiles).toEqual([{ name: "same" }]);
    expect(seen!.athenaTables).toBe(first);
    expect(seen!.athenaCatalogs).toEqual({ c: {} });

    act(() => transport.emit("app_state_updated"));
    await flush();
    expect(Object.keys(seen!.athenaTables)).toEqual(["sales"]);
    const sent = transport.calls.filter((call) => call.name === "get_app_state").map((call) => JSON.parse(call.argsText));
    expect(sent).toEqual([{}, { athenaRevision: 5 }, { athenaRevision: 5 }]);
  });

  it("guards its hook", () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useAppState must be used within an AppStateProvider");
    spy.mockRestore();
  });
});
