// The rules of a DSQL cluster card on the discovery step, free of React:
// when the card tests by itself, what a finished test leads to, and the
// texts of its status pill and editor line.
import type { DsqlProbeStageKind } from "../lib/ipc/contract";
import { STAGE_RUNNING, type DsqlRoute, type TestState } from "../dsql/connections/form";

export type CardStart = "connected" | "test" | "idle";

// Decided once per card, after the cluster's network settings have loaded;
// null while it is not yet time to decide (or it was decided already).
export function autoStart(input: {
  decided: boolean;
  networkLoaded: boolean;
  hasSaved: boolean;
  expired: boolean;
  status: string | null;
}): CardStart | null {
  if (input.decided || !input.networkLoaded) return null;
  if (input.hasSaved) return "connected";
  if (!input.expired && input.status === "ACTIVE") return "test";
  return "idle";
}

// A finished test counts only for the settings it was run with.
export function isStale(test: TestState, fingerprint: string): boolean {
  return test.phase !== "idle" && test.fingerprint !== fingerprint;
}

export const failedStageOf = (test: TestState): DsqlProbeStageKind | null =>
  test.phase === "done" || test.phase === "error" ? (test.stages.find((s) => s.status === "failed")?.kind ?? null) : null;

export interface TestEnd {
  event: { passed: boolean; failedStage: DsqlProbeStageKind | null; role: "admin" | "custom"; route: DsqlRoute };
  note: string;
  // "save" only after a passing test of the settings still in the form.
  action: "save" | "edit" | "none";
  recheckSignIn: boolean;
}

// What a test that has just ended leads to; null while it has not ended.
export function testEnd(
  test: TestState,
  tested: { role: string; route: DsqlRoute },
  card: { name: string; region: string; fingerprint: string },
): TestEnd | null {
  if (test.phase !== "done" && test.phase !== "error") return null;
  const passed = test.phase === "done" && test.result.passed;
  const failedStage = failedStageOf(test);
  const role = test.phase === "done" ? test.request.role : tested.role;
  const route = test.phase === "done" ? test.request.network.route : tested.route;
  const outcome = passed
    ? "Connection test passed"
    : failedStage
      ? `Connection test failed at ${STAGE_RUNNING[failedStage]}`
      : "Connection test failed";
  const stale = isStale(test, card.fingerprint);
  return {
    event: { passed, failedStage, role: role === "admin" ? "admin" : "custom", route },
    note: `${card.name} · ${card.region} · ${outcome}`,
    action: stale ? "none" : passed ? "save" : "edit",
    recheckSignIn: failedStage === "credentials",
  };
}

// The sign-in came back after having expired, and the last test failed for want of credentials.
export const retestAfterSignIn = (wasExpired: boolean, expired: boolean, lastFailedStage: DsqlProbeStageKind | null) =>
  wasExpired && !expired && lastFailedStage === "credentials";

export const elapsedText = (ms: number) => (ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(1)} s`);

function sentenceCase(status: string): string {
  const words = status.toLowerCase().replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function cardPill(input: {
  connected: boolean;
  elapsedMs: number | null;
  busy: boolean;
  testFailed: boolean;
  saveFailed: boolean;
  networkFailed: boolean;
  status: string | null;
}): string {
  if (input.connected) return `Connected${input.elapsedMs !== null ? ` · ${elapsedText(input.elapsedMs)}` : ""}`;
  if (input.busy) return "Testing…";
  if (input.saveFailed) return "Not saved";
  if (input.testFailed) return "Test failed";
  if (input.networkFailed) return "Couldn't read saved settings";
  if (input.status === null) return "Not described";
  if (input.status === "") return "Status unknown";
  if (input.status === "ACTIVE") return "Not tested";
  return sentenceCase(input.status);
}

// The line beside "Run test", first that applies.
export function editorStatus(input: {
  test: TestState;
  fingerprint: string;
  role: string;
  connected: { elapsedMs: number | null; role: string } | null;
  saving: boolean;
  saveError: string | null;
  formStatus: string;
}): { title: string; detail?: string } {
  const { test } = input;
  const role = input.role.trim();
  const fresh = !isStale(test, input.fingerprint);
  if (input.connected && (test.phase === "idle" || fresh))
    return { title: `Connected${input.connected.elapsedMs !== null ? ` in ${elapsedText(input.connected.elapsedMs)}` : ""} as ${input.connected.role}` };
  if (input.saving) return { title: "Saving…" };
  if (input.saveError && fresh) return { title: `Couldn't save: ${input.saveError}` };
  if (test.phase === "running") {
    const stage = test.stages.find((s) => s.status === "running")?.kind;
    return { title: stage ? `Checking ${STAGE_RUNNING[stage]}…` : input.formStatus };
  }
  if ((test.phase === "done" || test.phase === "error") && fresh) {
    const failed = test.stages.find((s) => s.status === "failed");
    if (failed?.kind === "authentication")
      return { title: `Connecting as ${role} was denied`, ...(failed.detail || failed.summary ? { detail: failed.detail || failed.summary } : {}) };
    return { title: input.formStatus };
  }
  return { title: role ? `Run the test to check ${role}` : "Enter a database role" };
}

// An AWS IAM GRANT statement inside a stage's guidance, for "Copy for your admin".
export function grantStatement(guidance: string | null | undefined): string | null {
  const match = /AWS IAM GRANT[\s\S]*?\bTO\s*(['"])[^'"]*\1\s*;/.exec(guidance ?? "");
  return match ? match[0] : null;
}

export interface CardConnection<C> {
  clusterId: string;
  connection: C;
}

// A card's connection replaces its earlier one in place, so the order stays the order of first setting.
export function setCardConnection<C>(list: ReadonlyArray<CardConnection<C>>, clusterId: string, connection: C): CardConnection<C>[] {
  const at = list.findIndex((p) => p.clusterId === clusterId);
  if (at < 0) return [...list, { clusterId, connection }];
  return list.map((p, i) => (i === at ? { clusterId, connection } : p));
}

export function connectedAmong<C>(list: ReadonlyArray<CardConnection<C>>, clusterIds: readonly string[]) {
  const mine = list.filter((p) => clusterIds.includes(p.clusterId));
  return { connectedCount: mine.length, firstConnected: mine[0] ?? null };
}
