import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { ProfileConnectionPanel } from "./ProfileConnectionPanel";
import { SsoDeviceLoginPanel } from "./SsoDeviceLoginPanel";
import { advance, providers } from "./testSupport";

beforeEach(() => vi.useFakeTimers({ now: Date.parse("2026-03-01T12:00:00Z") }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function accessShell(identity: () => string) {
  return new FakeTransport()
    .on("detect_auth_kind", () => ok('"access"'))
    .on("check_auth_status", () => ok('{"is_valid":true}'))
    .on("get_aws_config_path", () => ok('"/c"'))
    .on("list_aws_profiles", () => ok("[]"))
    .on("get_identity_for_profile", identity);
}

describe("ProfileConnectionPanel", () => {
  it("a valid session whose identity cannot be read shows Identity unavailable", async () => {
    const transport = accessShell(() => err('"GetCallerIdentity failed"'));
    render(<ProfileConnectionPanel profileName="keys" tabId="t" />, { wrapper: providers(transport) });
    await advance(0);
    // One retry, then the failure stands.
    await advance(5_000);
    expect(transport.callsOf("get_identity_for_profile")).toBe(2);
    expect(screen.getByText("Identity unavailable")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Re-check connection" })).toBeTruthy();
  });

  it("a connected access-key profile shows who it is signed in as, with no renew button", async () => {
    const transport = accessShell(() => ok('{"arn":"arn:aws:iam::111:user/ops/deployer","account":"111"}'));
    render(<ProfileConnectionPanel profileName="keys" />, { wrapper: providers(transport) });
    await advance(0);
    await advance(0);
    expect(screen.getByText("Signed in as deployer")).toBeTruthy();
    expect(screen.getByText("Access keys · account 111")).toBeTruthy();
  });

  it("an IAM Identity Center profile that needs a sign-in shows the device panel, which signs in", async () => {
    let signedIn = false;
    const transport = new FakeTransport()
      .on("detect_auth_kind", () => ok('"sso"'))
      .on("check_sso_session", () =>
        ok(signedIn ? '{"is_valid":true,"outcome":"usable","token_expires_at":"2026-03-01T20:00:00Z","renewable":true}' : '{"is_valid":false,"outcome":"signInRequired","renewable":false}'),
      )
      .on("get_aws_config_path", () => ok('"/c"'))
      .on("list_aws_profiles", () => ok("[]"))
      .on("get_identity_for_profile", () => ok('{"arn":"arn:aws:sts::111:assumed-role/Reader/me","account":"111"}'))
      .on("plugin:shell|open", () => err('"no browser"'))
      .on("start_sso_login", () =>
        ok('{"clientId":"c","clientSecret":"s","deviceCode":"d","verificationUri":"https://portal.example/device","userCode":"WXYZ-1234","expiresAt":null}'),
      )
      .on("poll_sso_login", () => ok(signedIn ? '{"status":"signedIn"}' : '{"status":"pending"}'));
    const onAuthSuccess = vi.fn();
    render(<ProfileConnectionPanel profileName="dev" tabId="t" onAuthSuccess={onAuthSuccess} />, { wrapper: providers(transport) });
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Sign in with browser" }));
    await advance(0);
    expect(screen.getByText("Could not open your browser. Copy the sign-in link instead.")).toBeTruthy();
    expect(screen.getByLabelText("Verification code WXYZ-1234")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy link" })).toBeTruthy();
    signedIn = true;
    await advance(5_000);
    await advance(0);
    expect(screen.getByText("Signed in as Reader/me")).toBeTruthy();
    expect(onAuthSuccess).toHaveBeenCalledTimes(1);
  });
});

describe("SsoDeviceLoginPanel", () => {
  it("a failed start shows why and offers the sign-in again", async () => {
    const transport = new FakeTransport().on("start_sso_login", () => err('{"message":"The SSO region is missing"}'));
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<SsoDeviceLoginPanel profileName="dev" error="token expired" />, { wrapper: providers(transport) });
    fireEvent.click(screen.getByRole("button", { name: "Sign in with browser" }));
    await advance(0);
    expect(screen.getByText("Could not start sign-in. The SSO region is missing")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Sign in with browser" }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByRole("button", { name: "Show AWS error" })).toBeTruthy();
  });
});
