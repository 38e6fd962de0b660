import { describe, expect, it } from "vitest";

import { DEFAULT_NETWORK, finishTest, failTest, networkPayload, startTest, type TestState } from "../dsql/connections/form";
import type { DsqlProbeStage } from "../lib/ipc/contract";
import { autoStart, cardPill, connectedAmong, editorStatus, elapsedText, grantStatement, retestAfterSignIn, setCardConnection, testEnd } from "./clusterCard";

const ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";
const stage = (kind: DsqlProbeStage["kind"], status: DsqlProbeStage["status"], detail: string | null = null): DsqlProbeStage => ({
  kind,
  status,
  summary: `${kind} ${status}`,
  detail,
  guidance: null,
  durationMs: 1,
});

function done(fingerprint: string, passed: boolean, stages: DsqlProbeStage[], role = "admin"): TestState {
  const request = { profileName: "p", clusterArn: ARN, role, network: networkPayload(ARN, { ...DEFAULT_NETWORK, route: "privateLinkPrivateDns" }), flowId: "f", tabId: "onboarding" };
  return finishTest(startTest(fingerprint, 1000), request, { stages, passed, currentUser: role, dsqlMajorVersion: null }, 1850);
}

describe("autoStart", () => {
  const base = { decided: false, networkLoaded: true, hasSaved: false, expired: false, status: "ACTIVE" as string | null };
  it.each([
    ["an active cluster tests by itself", base, "test"],
    ["nothing before the network settings load", { ...base, networkLoaded: false }, null],
    ["only once per card", { ...base, decided: true }, null],
    ["a saved connection counts as connected at once", { ...base, hasSaved: true, expired: true }, "connected"],
    ["no test while the sign-in has expired", { ...base, expired: true }, "idle"],
    ["a creating cluster is not tested", { ...base, status: "CREATING" }, "idle"],
    ["an undescribed cluster is not tested", { ...base, status: null }, "idle"],
  ])("%s", (_name, input, expected) => {
    expect(autoStart(input)).toBe(expected);
  });
});

describe("testEnd", () => {
  const card = { name: "orders", region: "us-east-1", fingerprint: "A" };
  const tested = { role: "admin", route: "public" as const };
  it.each([
    ["a pass saves", done("A", true, [stage("identity", "passed")]), "save", true, null, "orders · us-east-1 · Connection test passed"],
    ["a failure opens the editor", done("A", false, [stage("credentials", "passed"), stage("tls", "failed")]), "edit", false, "tls", "orders · us-east-1 · Connection test failed at TLS"],
    ["a pass for settings changed since is not saved", done("B", true, [stage("identity", "passed")]), "none", true, null, "orders · us-east-1 · Connection test passed"],
    ["a test that could not run", failTest(startTest("A", 0), "boom", 5), "edit", false, null, "orders · us-east-1 · Connection test failed"],
  ])("%s", (_name, test, action, passed, failedStage, note) => {
    const end = testEnd(test, tested, card)!;
    expect(end.action).toBe(action);
    expect(end.event.passed).toBe(passed);
    expect(end.event.failedStage).toBe(failedStage);
    expect(end.note).toBe(note);
  });

  it("reports the tested role and route, and a credentials failure checks the sign-in", () => {
    const end = testEnd(done("A", false, [stage("credentials", "failed")], "reader"), tested, card)!;
    expect(end.event).toEqual({ passed: false, failedStage: "credentials", role: "custom", route: "privateLinkPrivateDns" });
    expect(end.recheckSignIn).toBe(true);
    expect(testEnd(startTest("A", 0), tested, card)).toBeNull();
  });
});

it.each([
  [true, false, "credentials", true],
  [true, false, "tls", false],
  [false, false, "credentials", false],
  [true, true, "credentials", false],
] as const)("retest after sign-in (was expired %s, expired %s, failed at %s) → %s", (was, now, failed, expected) => {
  expect(retestAfterSignIn(was, now, failed)).toBe(expected);
});

it.each([
  [{ connected: true, elapsedMs: 850 }, "Connected · 850 ms"],
  [{ connected: true, elapsedMs: 1400 }, "Connected · 1.4 s"],
  [{ busy: true }, "Testing…"],
  [{ testFailed: true }, "Test failed"],
  [{ testFailed: true, saveFailed: true }, "Not saved"],
  [{ networkFailed: true }, "Couldn't read saved settings"],
  [{ status: null }, "Not described"],
  [{ status: "" }, "Status unknown"],
  [{ status: "CREATING" }, "Creating"],
  [{ status: "PENDING_DELETE" }, "Pending delete"],
])("pill %j reads %s", (input, expected) => {
  expect(cardPill({ connected: false, elapsedMs: null, busy: false, testFailed: false, saveFailed: false, networkFailed: false, status: "ACTIVE", ...input })).toBe(expected);
  expect(cardPill({ connected: false, elapsedMs: null, busy: false, testFailed: false, saveFailed: false, networkFailed: false, status: "ACTIVE" })).toBe("Not tested");
});

describe("editorStatus", () => {
  const base = { test: { phase: "idle" } as TestState, fingerprint: "A", role: "admin", connected: null, saving: false, saveError: null, formStatus: "form" };
  it.each([
    ["untested", base, "Run the test to check admin"],
    ["no role", { ...base, role: " " }, "Enter a database role"],
    ["connected", { ...base, test: done("A", true, []), connected: { elapsedMs: 850, role: "admin" } }, "Connected in 850 ms as admin"],
    ["saving", { ...base, saving: true }, "Saving…"],
    ["save failed", { ...base, test: done("A", true, []), saveError: "disk full" }, "Couldn't save: disk full"],
    ["denied", { ...base, test: done("A", false, [stage("authentication", "failed", "no mapping")]) }, "Connecting as admin was denied"],
    ["other failure shows the form's status", { ...base, test: done("A", false, [stage("tls", "failed")]) }, "form"],
    ["a changed setting makes the last result stale", { ...base, fingerprint: "B", test: done("A", false, [stage("authentication", "failed")]), saveError: "x" }, "Run the test to check admin"],
  ])("%s", (_name, input, expected) => {
    expect(editorStatus(input).title).toBe(expected);
  });
});

it("finds an AWS IAM GRANT statement in guidance", () => {
  expect(grantStatement("Ask your admin to run: AWS IAM GRANT reader TO 'arn:aws:iam::123456789012:role/dev'; then retry.")).toBe(
    "AWS IAM GRANT reader TO 'arn:aws:iam::123456789012:role/dev';",
  );
  expect(grantStatement("Check the role's LOGIN attribute.")).toBeNull();
  expect(elapsedText(999)).toBe("999 ms");
});

it("card connections keep the order they were first set, counting only clusters in the results", () => {
  let list = setCardConnection([], "a", 1);
  list = setCardConnection(list, "b", 2);
  list = setCardConnection(list, "a", 3);
  expect(list).toEqual([
    { clusterId: "a", connection: 3 },
    { clusterId: "b", connection: 2 },
  ]);
  expect(connectedAmong(list, ["b", "c"])).toEqual({ connectedCount: 1, firstConnected: { clusterId: "b", connection: 2 } });
});
