import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { App } from "../App";
import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { frameRenderCount, resetFrameRenderCounts } from "./renderCounts";

// The panels and the palette measure themselves; jsdom has no layout.

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

const table = (name: string) => ({ name, arn: `arn:aws:dynamodb:us-east-1:000000000000:table/${name}` });

async function settle() {
  for (let i = 0; i < 5; i++) await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

describe("the frame on a new application state", () => {
  it("redraws the title bar and the dock only when what they show changed", async () => {
    let state = { databases: { dev: { "us-east-1": [table("Orders")] } }, profiles: [{ name: "dev" }] };
    const transport = new FakeTransport().on("get_app_state", () => ok(JSON.stringify(state)));
    render(<App ipc={new IpcClient(transport)} />);
    await screen.findByTestId("title-bar");
    await settle();

    resetFrameRenderCounts();
    for (let i = 0; i < 5; i++) {
      act(() => transport.emit("app_state_updated"));
      await settle();
    }
    // Another field changes: still nothing the title bar or the dock uses.
    state = { ...state, profiles: [{ name: "dev" }, { name: "prod" }] };
    act(() => transport.emit("app_state_updated"));
    await settle();
    expect(transport.callsOf("get_app_state")).toBe(7);
    expect(frameRenderCount("title-bar")).toBe(0);
    expect(frameRenderCount("dock")).toBe(0);

    // The table list the title bar reads changes: it is drawn again.
    state = { ...state, databases: { dev: { "us-east-1": [table("Orders"), table("Users")] } } };
    act(() => transport.emit("app_state_updated"));
    await settle();
    expect(frameRenderCount("title-bar")).toBeGreaterThan(0);
  }, 60_000);
});
