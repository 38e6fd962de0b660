import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { AwsLoginPanel } from "./AwsLoginPanel";
import { advance, argsOf, providers } from "./testSupport";

beforeEach(() => vi.useFakeTimers({ now: Date.parse("2026-03-01T12:00:00Z") }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const URL = "http://127.0.0.1:4100/authorize?state=s";

function flow(id: string, phase: string, extra: Record<string, unknown> = {}) {
  return { flowId: id, mode: "browser", phase, expiresAt: null, error: null, ...extra };
}

function shell() {
  let next = 0;
  const statuses = new Map<string, string>();
  const transport = new FakeTransport()
    .on("start_aws_login", () => {
      const id = `flow-${++next}`;
      statuses.set(id, "waiting");
      return ok(JSON.stringify({ flow: flow(id, "waiting"), authorizationUrl: URL }));
    })
    .on("get_aws_login_status", (args) => {
      const id = (args as { flowId: string }).flowId;
      return ok(JSON.stringify(flow(id, statuses.get(id) ?? "waiting")));
    })
    .on("cancel_aws_login", () => ok("null"))
    .on("plugin:shell|open", () => ok("null"));
  return { transport, statuses };
}

describe("AwsLoginPanel", () => {
  it("cancelling and starting again cancels the first flow at the back end and polls only the second", async () => {
    const { transport } = shell();
    render(<AwsLoginPanel profileName="web" />, { wrapper: providers(transport) });
    fireEvent.click(screen.getByRole("button", { name: "Sign in with browser" }));
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Sign in with browser" }));
    await advance(0);
    expect(argsOf(transport, "cancel_aws_login")).toEqual([{ flowId: "flow-1" }]);
    await advance(3_000);
    expect(new Set(argsOf(transport, "get_aws_login_status").map((a) => a.flowId))).toEqual(new Set(["flow-2"]));
    expect(screen.getByRole("textbox", { name: "Sign-in link" })).toHaveProperty("value", URL);
  });

  it("a start superseded while on its way cancels the flow it got", async () => {
    const { transport } = shell();
    const answers: Array<() => void> = [];
    let n = 0;
    transport.on(
      "start_aws_login",
      () =>
        new Promise<string>((resolve) => {
          const id = `slow-${++n}`;
          answers.push(() => resolve(ok(JSON.stringify({ flow: flow(id, "waiting"), authorizationUrl: URL }))));
        }),
    );
    const { rerender } = render(<AwsLoginPanel profileName="web" autoStart={false} />, { wrapper: providers(transport) });
    rerender(<AwsLoginPanel profileName="web" autoStart />);
    await advance(0);
    // A second start while the first is still on its way.
    rerender(<AwsLoginPanel profileName="web" autoStart={false} />);
    rerender(<AwsLoginPanel profileName="web" autoStart />);
    await advance(0);
    answers[0]?.();
    await advance(0);
    answers[1]?.();
    await advance(0);
    expect(argsOf(transport, "cancel_aws_login")).toEqual([{ flowId: "slow-1" }]);
    expect(screen.getByText("Signing in…")).toBeTruthy();
  });

  it("a flow that times out shows its message and calls onFailed once", async () => {
    const { transport, statuses } = shell();
    const onFailed = vi.fn();
    render(<AwsLoginPanel profileName="web" onFailed={onFailed} />, { wrapper: providers(transport) });
    fireEvent.click(screen.getByRole("button", { name: "Sign in with browser" }));
    await advance(1_000);
    statuses.set("flow-1", "timedOut");
    await advance(5_000);
    expect(screen.getByText("AWS sign-in timed out. Please start again.")).toBeTruthy();
    expect(onFailed).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Signed out")).toBeTruthy();
  });

  it("success then a connection check that still fails shows the connection-failed text", async () => {
    const { transport, statuses } = shell();
    const onSignedIn = vi.fn();
    const { rerender } = render(<AwsLoginPanel profileName="web" connectionCheckedAt={1} onSignedIn={onSignedIn} />, {
      wrapper: providers(transport),
    });
    fireEvent.click(screen.getByRole("button", { name: "Sign in with browser" }));
    await advance(0);
    statuses.set("flow-1", "succeeded");
    await advance(1_000);
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Signed in. Checking connection…")).toBeTruthy();
    rerender(<AwsLoginPanel profileName="web" connectionCheckedAt={2} onSignedIn={onSignedIn} />);
    await advance(0);
    expect(
      screen.getByText("AWS sign-in succeeded, but the connection failed. Review the connection error or try again."),
    ).toBeTruthy();
    expect(onSignedIn).toHaveBeenCalledTimes(1);
  });

  it("a failed browser start offers a code instead; the code goes to the back end trimmed and is not kept", async () => {
    const { transport } = shell();
    transport.on("start_aws_login", (args) =>
      (args as { mode: string }).mode === "browser"
        ? err('"no browser"')
        : ok(JSON.stringify({ flow: flow("code-1", "waiting", { mode: "code" }), authorizationUrl: URL })),
    );
    transport.on("submit_aws_login_code", () => ok(JSON.stringify(flow("code-1", "verifying", { mode: "code" }))));
    render(<AwsLoginPanel profileName="web" />, { wrapper: providers(transport) });
    fireEvent.click(screen.getByRole("button", { name: "Sign in with browser" }));
    await advance(0);
    expect(screen.getByText("Could not open browser sign-in. Try again or use a code instead.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Use a code instead" }));
    await advance(0);
    const field = screen.getByLabelText("AWS authorization code") as HTMLInputElement;
    expect(field.autocomplete).toBe("off");
    expect(field.getAttribute("spellcheck")).toBe("false");
    expect(field.className).toContain("ph-no-capture");
    fireEvent.change(field, { target: { value: "  abc123  " } });
    fireEvent.click(screen.getByRole("button", { name: "Submit code" }));
    await advance(0);
    expect(argsOf(transport, "submit_aws_login_code")).toEqual([{ flowId: "code-1", code: "abc123" }]);
    expect(field.value).toBe("");
    expect(screen.getByText("Completing sign-in with AWS…")).toBeTruthy();
  });

  it("an address that is not https nor local is shown with a warning and never opened", async () => {
    const { transport } = shell();
    transport.on("start_aws_login", () =>
      ok(JSON.stringify({ flow: flow("f", "waiting"), authorizationUrl: "http://phish.example/x" })),
    );
    render(<AwsLoginPanel profileName="web" />, { wrapper: providers(transport) });
    fireEvent.click(screen.getByRole("button", { name: "Sign in with browser" }));
    await advance(0);
    expect(transport.callsOf("plugin:shell|open")).toBe(0);
    expect(screen.getByText("Could not open your browser. Copy the sign-in link below instead.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Open again" })).toBeNull();
    expect(screen.getByRole("button", { name: "Copy link" })).toBeTruthy();
  });

  it("a flow still running is cancelled when the panel goes away", async () => {
    const { transport } = shell();
    const { unmount } = render(<AwsLoginPanel profileName="web" />, { wrapper: providers(transport) });
    fireEvent.click(screen.getByRole("button", { name: "Sign in with browser" }));
    await advance(0);
    unmount();
    await advance(0);
    expect(argsOf(transport, "cancel_aws_login")).toEqual([{ flowId: "flow-1" }]);
  });
});
