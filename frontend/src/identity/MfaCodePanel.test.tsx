import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeTransport } from "../lib/ipc/fakeTransport";
import { IdentityStatusRow } from "./IdentityStatusRow";
import { MfaCodePanel } from "./MfaCodePanel";
import { advance, providers } from "./testSupport";
import type { AuthStatus } from "../lib/ipc/types/identity";

beforeEach(() => vi.useFakeTimers({ now: Date.parse("2026-03-01T12:00:00Z") }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const boxes = () => screen.getAllByLabelText(/^MFA code digit/) as HTMLInputElement[];

function renderPanel(complete: (p: string, c: string, t?: string) => Promise<AuthStatus>, error: string | null = null) {
  const onSignedIn = vi.fn();
  render(
    <MfaCodePanel profileName="ops" tabId="t1" mfaSerial="arn:aws:iam::1:mfa/me" error={error} completeMfaLogin={complete} onSignedIn={onSignedIn} />,
    { wrapper: providers(new FakeTransport()) },
  );
  return onSignedIn;
}

describe("MfaCodePanel", () => {
  it("has six digit boxes that a pasted code fills; the code is never kept for capture", () => {
    renderPanel(async () => ({ is_valid: true }));
    expect(boxes()).toHaveLength(6);
    fireEvent.paste(boxes()[2] as HTMLInputElement, { clipboardData: { getData: () => "123 456" } });
    expect(boxes().map((b) => b.value).join("")).toBe("123456");
    for (const box of boxes()) {
      expect(box.className).toContain("ph-no-capture");
      expect(box.getAttribute("spellcheck")).toBe("false");
    }
    expect(boxes()[0]?.getAttribute("autocomplete")).toBe("one-time-code");
    expect(screen.getByText("MFA device arn:aws:iam::1:mfa/me")).toBeTruthy();
  });

  it("types digits only and submits with the tab id; a valid code signs in", async () => {
    const complete = vi.fn(async () => ({ is_valid: true }));
    const onSignedIn = renderPanel(complete);
    const verify = screen.getByRole("button", { name: "Verify code" }) as HTMLButtonElement;
    ["1", "2", "a"].forEach((ch, i) => fireEvent.change(boxes()[i] as HTMLInputElement, { target: { value: ch } }));
    expect(boxes().map((b) => b.value)).toEqual(["1", "2", "", "", "", ""]);
    expect(verify.disabled).toBe(true);
    ["3", "4", "5", "6"].forEach((ch, i) => fireEvent.change(boxes()[i + 2] as HTMLInputElement, { target: { value: ch } }));
    expect(verify.disabled).toBe(false);
    fireEvent.click(verify);
    await advance(0);
    expect(complete).toHaveBeenCalledWith("ops", "123456", "t1");
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Connecting to AWS…")).toBeTruthy();
  });

  it.each([
    ["before any attempt, an mfa_required check shows no error toggle", "mfa_required", false],
    ["before any attempt, another error shows the toggle", "AccessDenied: nope", true],
  ])("%s", (_name, error, toggle) => {
    renderPanel(async () => ({ is_valid: true }), error);
    expect(screen.queryByRole("button", { name: "Show AWS error" }) !== null).toBe(toggle);
  });

  it.each<[string, () => Promise<AuthStatus>, string, boolean]>([
    ["a refused code", async () => ({ is_valid: false, error: "MultiFactorAuthentication failed" }), "That code didn’t work. Wait for the next code in your authenticator and try again.", true],
    ["a failed command", async () => Promise.reject(new Error("down")), "Could not verify the MFA code. Please try again.", false],
  ])("%s clears the code, shows its message and ends busy", async (_name, complete, message, toggle) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderPanel(complete);
    fireEvent.paste(boxes()[0] as HTMLInputElement, { clipboardData: { getData: () => "654321" } });
    fireEvent.submit(screen.getByRole("button", { name: "Verify code" }).closest("form") as HTMLFormElement);
    await advance(0);
    expect(screen.getByText(message)).toBeTruthy();
    expect(boxes().map((b) => b.value).join("")).toBe("");
    expect(boxes()[0]?.disabled).toBe(false);
    expect(screen.queryByRole("button", { name: "Show AWS error" }) !== null).toBe(toggle);
  });
});

describe("IdentityStatusRow", () => {
  it.each<[string, number | null, string, string]>([
    ["a long session", 3_900_000, "Signed in as Admin/s1", "MFA · account 111 · expires in 1 h 5 m"],
    ["nine minutes left", 540_000, "Session expires in 9 m", "Admin/s1 · MFA · account 111"],
    ["ended", 0, "Session expired", "Admin/s1 · MFA · account 111"],
    ["no expiry", null, "Signed in as Admin/s1", "MFA · account 111"],
  ])("%s", (_name, left, title, detail) => {
    const expiresAt = left === null ? null : new Date(Date.now() + left).toISOString();
    render(
      <IdentityStatusRow
        authKind="mfa"
        identityArn="arn:aws:sts::111:assumed-role/Admin/s1"
        account="111"
        expiresAt={expiresAt}
        isRechecking={false}
        onRecheck={() => {}}
        onRenew={() => {}}
        renewLabel="Enter a new code"
      />,
    );
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText(detail)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Enter a new code" }) !== null).toBe(!title.startsWith("Signed in"));
  });
});
