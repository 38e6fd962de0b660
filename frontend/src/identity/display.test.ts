import { describe, expect, it } from "vitest";

import {
  authKindLabel,
  countdownText,
  isLocalEndpoint,
  isOpenableSignInUrl,
  newAuthFlowId,
  remainingTimeText,
  shortIdentity,
  timeLeftUntil,
} from "./display";

describe("display texts", () => {
  it.each([
    [59_999, "less than a minute"],
    [60_000, "1 m"],
    [420_000, "7 m"],
    [3_599_999, "59 m"],
    [3_600_000, "1 h 0 m"],
    [3_900_000, "1 h 5 m"],
    [-5_000, "less than a minute"],
  ])("remaining time of %d ms reads %s", (ms, text) => expect(remainingTimeText(ms)).toBe(text));

  it.each([
    [245_000, "4:05"],
    [999, "0:00"],
    [-3_000, "0:00"],
    [600_500, "10:00"],
  ])("countdown of %d ms reads %s", (ms, text) => expect(countdownText(ms)).toBe(text));

  it.each([
    ["arn:aws:sts::123456789012:assumed-role/Admin/session-1", "Admin/session-1"],
    ["arn:aws:iam::123456789012:user/ops/deployer", "deployer"],
    ["arn:aws-cn:iam:::role/Builder", "Builder"],
    ["arn:aws:s3:::bucket/key", "arn:aws:s3:::bucket/key"],
    ["arn:aws:iam::12ab:user/x", "arn:aws:iam::12ab:user/x"],
    ["not an arn", "not an arn"],
  ])("shortIdentity of %s is %s", (arn, short) => expect(shortIdentity(arn)).toBe(short));

  it.each([
    ["http://localhost:8000", true],
    ["HTTP://LocalHost.:8000/path", true],
    ["https://user:pw@127.0.0.1/x?y#z", true],
    ["http://[::1]:4566", true],
    ["  localhost  ", true],
    ["http://localhost.example.com", false],
    ["https://dynamodb.us-east-1.amazonaws.com", false],
    ["http://127.0.0.2", false],
    ["", false],
    [null, false],
  ])("isLocalEndpoint(%s) is %s", (url, local) => expect(isLocalEndpoint(url)).toBe(local));

  it.each([
    ["https://device.sso.example/?user_code=ABCD", true],
    ["http://127.0.0.1:4000/authorize", true],
    ["http://evil.example/authorize", false],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["not a url", false],
  ])("a sign-in address %s is opened: %s", (url, openable) => expect(isOpenableSignInUrl(url)).toBe(openable));

  it("labels the auth kinds and falls back to AWS", () => {
    expect(["sso", "login", "mfa", "access", "local", undefined].map(authKindLabel)).toEqual([
      "IAM Identity Center",
      "AWS Login",
      "MFA",
      "Access keys",
      "AWS",
      "AWS",
    ]);
  });

  it("reads the time left until an ISO time, none when it does not parse", () => {
    const now = Date.parse("2026-01-01T00:00:00Z");
    expect(timeLeftUntil("2026-01-01T00:09:00Z", now)).toBe(540_000);
    expect(timeLeftUntil("2025-12-31T23:59:00Z", now)).toBe(-60_000);
    expect(timeLeftUntil("soon", now)).toBeNull();
    expect(timeLeftUntil(null, now)).toBeNull();
  });

  it("makes a new flow id per call, named after the profile", () => {
    const a = newAuthFlowId("prod");
    expect(a).toMatch(/^aws-auth-prod-.+/);
    expect(newAuthFlowId("prod")).not.toBe(a);
  });
});
