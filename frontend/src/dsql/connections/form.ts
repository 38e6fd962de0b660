// The connection dialog's form logic, free of React: network settings and
// their payload, the settings fingerprint, validation in its fixed order, the
// staged test's state and the status line beside the test button.
import type { DsqlProbeResult, DsqlProbeStage, DsqlProbeStageKind } from "../../lib/ipc/contract";
import { parseClusterArn, publicHost, type ClusterArn, type DsqlClusterRecord } from "./arn";

export type DsqlRoute = "public" | "privateLinkPrivateDns" | "privateLinkNoPrivateDns";
export type DsqlTokenHost = "serviceHost" | "dsqlHost";
export type DsqlTlsLevel = "verifyFull" | "require";
export type DsqlTrustMode = "system" | "systemAndCustomCa" | "customCaOnly";
export type TitleColour = "neutral" | "violet" | "blue" | "green" | "teal" | "rose";

export const TITLE_COLOURS: Array<[TitleColour, string]> = [
  ["neutral", "Neutral"],
  ["violet", "Violet"],
  ["blue", "Blue"],
  ["green", "Green"],
  ["teal", "Teal"],
  ["rose", "Rose"],
];

export interface NetworkSettings {
  route: DsqlRoute;
  endpointServiceName: string;
  clusterVpcEndpoint: string | null;
  vpcEndpointHost: string;
  tokenHost: DsqlTokenHost;
  tlsLevel: DsqlTlsLevel;
  trustMode: DsqlTrustMode;
  customCaSha256: string | null;
}

// Certificate verification is the default; "require" is only ever the user's choice.
export const DEFAULT_NETWORK: NetworkSettings = Object.freeze({
  route: "public",
  endpointServiceName: "",
  clusterVpcEndpoint: null,
  vpcEndpointHost: "",
  tokenHost: "serviceHost",
  tlsLevel: "verifyFull",
  trustMode: "system",
  customCaSha256: null,
}) as NetworkSettings;

export interface DsqlClusterNetwork {
  clusterArn: string;
  route: DsqlRoute;
  endpointServiceName: string | null;
  clusterVpcEndpoint: string | null;
  vpcEndpointHost: string | null;
  tokenHost: DsqlTokenHost;
  tlsLevel: DsqlTlsLevel;
  trustMode: DsqlTrustMode;
  customCaSha256: string | null;
}

const orNull = (text: string | null) => (text === null || text.trim() === "" ? null : text.trim());

export function networkPayload(clusterArn: string, settings: NetworkSettings): DsqlClusterNetwork {
  return {
    clusterArn,
    route: settings.route,
    endpointServiceName: orNull(settings.endpointServiceName),
    clusterVpcEndpoint: settings.clusterVpcEndpoint === "" ? null : settings.clusterVpcEndpoint,
    vpcEndpointHost: orNull(settings.vpcEndpointHost),
    tokenHost: settings.tokenHost,
    tlsLevel: settings.tlsLevel,
    trustMode: settings.trustMode,
    customCaSha256: settings.customCaSha256,
  };
}

// The form's settings after a stored-network answer: a stored record fills
// everything; none keeps the route, token host, TLS level and trust but
// clears the endpoint fields.
export function withStoredNetwork(current: NetworkSettings, stored: Partial<DsqlClusterNetwork> | null): NetworkSettings {
  if (stored === null) return { ...current, endpointServiceName: "", clusterVpcEndpoint: null, vpcEndpointHost: "" };
  return {
    route: stored.route ?? current.route,
    endpointServiceName: stored.endpointServiceName ?? "",
    clusterVpcEndpoint: stored.clusterVpcEndpoint ?? null,
    vpcEndpointHost: stored.vpcEndpointHost ?? "",
    tokenHost: stored.tokenHost ?? current.tokenHost,
    tlsLevel: stored.tlsLevel ?? current.tlsLevel,
    trustMode: stored.trustMode ?? current.trustMode,
    customCaSha256: stored.customCaSha256 ?? null,
  };
}

export interface FormFields {
  profileName: string;
  clusterArn: string;
  role: string;
  network: NetworkSettings;
}

// What a message or a test result was made for; it stops showing once this changes.
export function settingsFingerprint(fields: FormFields): string {
  const arn = fields.clusterArn.trim();
  return JSON.stringify([fields.profileName, parseClusterArn(arn) ? arn : null, fields.role.trim(), fields.network]);
}

export const isPrivateLink = (route: DsqlRoute) => route !== "public";

// The first failing rule's message, in the fixed order; null when the form is complete.
export function validateForm(fields: FormFields): string | null {
  const { network } = fields;
  if (!fields.profileName) return "Choose an AWS profile.";
  if (!fields.clusterArn.trim()) return "Enter a cluster ARN.";
  if (!parseClusterArn(fields.clusterArn)) return "Enter a valid cluster ARN.";
  if (!fields.role.trim()) return "Enter a database role.";
  if (isPrivateLink(network.route) && !network.endpointServiceName.trim()) return "Enter the endpoint service name.";
  if (network.route === "privateLinkNoPrivateDns" && !network.vpcEndpointHost.trim())
    return "Enter the VPC endpoint DNS name or IP address.";
  if (network.trustMode !== "system" && !network.customCaSha256) return "Import a CA bundle (PEM).";
  return null;
}

export interface PrivateLinkResolution {
  endpointServiceName: string | null;
  clusterVpcEndpoint: string | null;
  vpcEndpointHosts: string[];
  notes: string[];
}

// Picking a PrivateLink route asks for the resolution only when none is stored.
export function shouldResolveOnRoute(route: DsqlRoute, resolution: PrivateLinkResolution | null, resolving: boolean): boolean {
  return isPrivateLink(route) && resolution === null && !resolving;
}

// The settings after a resolution: an empty service field takes the resolved
// name; a resolved cluster VPC endpoint replaces the field's.
export function withResolution(network: NetworkSettings, resolution: PrivateLinkResolution): NetworkSettings {
  return {
    ...network,
    endpointServiceName: network.endpointServiceName.trim() === "" ? (resolution.endpointServiceName ?? "") : network.endpointServiceName,
    clusterVpcEndpoint: resolution.clusterVpcEndpoint ?? network.clusterVpcEndpoint,
  };
}

export const failedResolution = (message: string): PrivateLinkResolution => ({
  endpointServiceName: null,
  clusterVpcEndpoint: null,
  vpcEndpointHosts: [],
  notes: [message],
});

// ---- the staged connection test ----

export const STAGE_ORDER: DsqlProbeStageKind[] = ["credentials", "cluster", "tcp", "tls", "authentication", "identity"];
export const STAGE_LABELS: Record<DsqlProbeStageKind, string> = {
  credentials: "AWS credentials",
  cluster: "Cluster",
  tcp: "Network route",
  tls: "TLS",
  authentication: "Authentication",
  identity: "Identity check",
};
export const STAGE_RUNNING: Record<DsqlProbeStageKind, string> = {
  credentials: "AWS credentials",
  cluster: "cluster",
  tcp: "network route",
  tls: "TLS",
  authentication: "authentication",
  identity: "identity",
};
export const STAGE_TAGS: Record<DsqlProbeStageKind, string> = {
  credentials: "AUTH",
  cluster: "AWS",
  tcp: "DSQL",
  tls: "DSQL",
  authentication: "DSQL",
  identity: "SQL",
};

export interface TestRequest {
  profileName: string;
  clusterArn: string;
  role: string;
  network: DsqlClusterNetwork;
  flowId: string;
  tabId: string;
}

type FirstSeen = Partial<Record<DsqlProbeStageKind, number>>;

export type TestState =
  | { phase: "idle" }
  | { phase: "running"; fingerprint: string; stages: DsqlProbeStage[]; firstSeen: FirstSeen; startedAt: number }
  | {
      phase: "done";
      fingerprint: string;
      request: TestRequest;
      stages: DsqlProbeStage[];
      firstSeen: FirstSeen;
      result: DsqlProbeResult;
      elapsedMs: number;
      finishedAt: number;
    }
  | { phase: "error"; fingerprint: string; stages: DsqlProbeStage[]; firstSeen: FirstSeen; message: string; finishedAt: number };

export const IDLE_TEST: TestState = { phase: "idle" };

export function startTest(fingerprint: string, now: number): TestState {
  return { phase: "running", fingerprint, stages: [], firstSeen: {}, startedAt: now };
}

// A streamed stage replaces the stage of its kind, or is appended.
export function withStage(state: TestState, stage: DsqlProbeStage, now: number): TestState {
  if (state.phase !== "running") return state;
  const at = state.stages.findIndex((s) => s.kind === stage.kind);
  const stages = at >= 0 ? state.stages.map((s, i) => (i === at ? stage : s)) : [...state.stages, stage];
  const firstSeen = stage.kind in state.firstSeen ? state.firstSeen : { ...state.firstSeen, [stage.kind]: now };
  return { ...state, stages, firstSeen };
}

export function finishTest(state: TestState, request: TestRequest, result: DsqlProbeResult, now: number): TestState {
  if (state.phase !== "running") return state;
  return {
    phase: "done",
    fingerprint: state.fingerprint,
    request,
    stages: result.stages.length > 0 ? result.stages : state.stages,
    firstSeen: state.firstSeen,
    result,
    elapsedMs: now - state.startedAt,
    finishedAt: now,
  };
}

export function failTest(state: TestState, message: string, now: number): TestState {
  if (state.phase !== "running") return state;
  return { phase: "error", fingerprint: state.fingerprint, stages: state.stages, firstSeen: state.firstSeen, message, finishedAt: now };
}

export const checksDone = (stages: readonly DsqlProbeStage[]) =>
  stages.filter((s) => s.status === "passed" || s.status === "warning").length;

export interface FormMessage {
  tone: "error" | "info";
  title: string;
  fingerprint: string;
}

export interface StatusLine {
  tone: "error" | "info" | "ok" | "running" | "muted";
  title: string;
  detail?: string;
}

// The line beside the test button, first that applies.
export function statusLine(input: {
  saving: boolean;
  message: FormMessage | null;
  test: TestState;
  role: string;
  fingerprint: string;
}): StatusLine {
  const { test, fingerprint } = input;
  if (input.saving) return { tone: "muted", title: "Saving…" };
  if (input.message && input.message.fingerprint === fingerprint)
    return { tone: input.message.tone === "error" ? "error" : "info", title: input.message.title };
  if (test.phase === "running") {
    const running = test.stages.find((s) => s.status === "running")?.kind;
    const next = running ?? STAGE_ORDER.find((k) => !test.stages.some((s) => s.kind === k)) ?? "identity";
    return { tone: "running", title: `Checking ${STAGE_RUNNING[next]}…`, detail: `${checksDone(test.stages)} of 6 checks done` };
  }
  if (test.phase === "idle") return { tone: "muted", title: "Not tested yet" };
  if (test.fingerprint !== fingerprint) return { tone: "muted", title: "Settings changed since the last test" };
  if (test.phase === "error") return { tone: "error", title: "Test couldn't run", detail: test.message };
  const done = checksDone(test.stages);
  if (test.result.passed) {
    const seconds = (test.elapsedMs / 1000).toFixed(1);
    const user = test.result.currentUser || input.role.trim();
    return { tone: "ok", title: "Connection test passed", detail: `${done} of 6 checks · ${seconds} s · connected as ${user}` };
  }
  const failed = test.stages.find((s) => s.status === "failed");
  if (failed) return { tone: "error", title: `Failed at ${STAGE_LABELS[failed.kind]}`, detail: failed.detail || failed.summary };
  return { tone: "error", title: "Connection test failed", detail: `${done} of 6 checks` };
}

// The public endpoint the form shows, and where it truly came from: the
// GetCluster answer of the connection test of the settings shown (the host
// that test connected to), else the cluster record's.
export function publicEndpoint(
  arn: ClusterArn,
  cluster: DsqlClusterRecord | null,
  test: TestState,
  fingerprint: string,
): { host: string; source: string } {
  const answered = test.phase === "done" && test.fingerprint === fingerprint ? test.result.clusterEndpoint : null;
  if (answered) return { host: answered, source: "From GetCluster in the connection test." };
  return {
    host: publicHost(arn, cluster),
    source: cluster?.described ? "From the cluster's GetCluster response." : "Worked out from the cluster ARN, because GetCluster wasn't available.",
  };
}

// ---- role field ----

export interface Suggestion {
  value: string;
  label?: string;
  description?: string;
}

export function roleSuggestions(connectionRoles: readonly string[]): Suggestion[] {
  const others = [...new Set(connectionRoles.filter((r) => r && r !== "admin"))].sort((a, b) => a.localeCompare(b));
  return [{ value: "admin", description: "DbConnectAdmin" }, ...others.map((value) => ({ value, description: "Used before" }))];
}

export function roleHelp(role: string): string {
  const trimmed = role.trim();
  if (trimmed === "admin")
    return "Connects with a DbConnectAdmin token. admin can change any object, role or IAM mapping in this cluster.";
  const name = trimmed || "<role>";
  return `Uses a DbConnect token. The role needs LOGIN and an IAM mapping: AWS IAM GRANT ${name} TO '<IAM role ARN>'.`;
}

export const TLS_REQUIRE_WARNING = "Anyone on the network path can intercept this connection and use your IAM token to connect as you.";

// Distinct suggestions in order, the first of a value kept.
export function distinctSuggestions(list: ReadonlyArray<Suggestion | null>): Suggestion[] {
  const seen = new Set<string>();
  const out: Suggestion[] = [];
  for (const s of list) {
    if (!s || !s.value || seen.has(s.value)) continue;
    seen.add(s.value);
    out.push(s);
  }
  return out;
}

// A new flow id for every test.
export function probeFlowId(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  return `dsql-probe-${uuid ?? `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`}`;
}

// ---- the connection log beside the form ----

export interface LogEntry {
  id: string;
  time: number;
  tag: string;
  level: "error" | "warning" | "running" | "skipped" | "info";
  headline: string;
  cause?: string;
  metadata: Array<[string, string]>;
  detail?: string | null;
  guidance?: string | null;
  copyText: string;
}

const LEVELS: Record<string, LogEntry["level"]> = { failed: "error", warning: "warning", running: "running", skipped: "skipped" };

// The test's stages and outcome, and the AWS calls the dialog's tab made,
// sorted by time (a running stage not yet seen sorts last).
export function logEntries(
  test: TestState,
  calls: ReadonlyArray<{ callId: string; service?: string | null; operation?: string | null; phase?: string | null; startedAt?: string | null }>,
): LogEntry[] {
  const entries: LogEntry[] = [];
  if (test.phase !== "idle") {
    for (const stage of test.stages) {
      const metadata: Array<[string, string]> = [];
      if (stage.status === "running") metadata.push(["status", "in progress…"]);
      else if (stage.status === "skipped") metadata.push(["status", "skipped"]);
      if (stage.status !== "failed" && stage.detail) metadata.push(["detail", stage.detail]);
      if (stage.durationMs !== null && stage.durationMs !== undefined) metadata.push(["time", `${stage.durationMs}ms`]);
      entries.push({
        id: `stage:${stage.kind}`,
        time: test.firstSeen[stage.kind] ?? Number.MAX_SAFE_INTEGER,
        tag: STAGE_TAGS[stage.kind],
        level: LEVELS[stage.status] ?? "info",
        headline: stage.summary,
        ...(stage.status === "failed" && stage.detail ? { cause: stage.detail } : {}),
        metadata,
        detail: stage.detail,
        guidance: stage.guidance,
        copyText: [stage.summary, stage.detail, stage.guidance].filter(Boolean).join("\n"),
      });
    }
    if (test.phase === "done" || test.phase === "error") {
      const done = checksDone(test.stages);
      let entry: LogEntry;
      if (test.phase === "error")
        entry = { id: "outcome", time: test.finishedAt, tag: "TEST", level: "error", headline: "Connection test couldn't run", cause: test.message, metadata: [], copyText: "" };
      else if (test.result.passed)
        entry = {
          id: "outcome",
          time: test.finishedAt,
          tag: "TEST",
          level: "info",
          headline: "Connection test passed",
          metadata: [
            ["checks", `${done} of 6`],
            ["total", `${(test.elapsedMs / 1000).toFixed(1)} s`],
          ],
          copyText: "",
        };
      else {
        const failed = test.stages.find((s) => s.status === "failed");
        entry = {
          id: "outcome",
          time: test.finishedAt,
          tag: "TEST",
          level: "error",
          headline: failed ? `Connection test failed at ${STAGE_LABELS[failed.kind]}` : "Connection test failed",
          metadata: [["checks", `${done} of 6`]],
          copyText: "",
        };
      }
      entry.copyText = [entry.headline, entry.cause].filter(Boolean).join("\n");
      entries.push(entry);
    }
  }
  for (const call of calls) {
    const at = Date.parse(call.startedAt ?? "");
    const failed = call.phase === "failed";
    entries.push({
      id: `call:${call.callId}`,
      time: Number.isNaN(at) ? 0 : at,
      tag: "AWS",
      level: failed ? "error" : call.phase === "running" ? "running" : "info",
      headline: `${call.service ?? "AWS"} ${call.operation ?? ""}`.trim(),
      metadata: call.phase ? [["status", call.phase]] : [],
      copyText: JSON.stringify(call, null, 2),
    });
  }
  return entries.sort((a, b) => a.time - b.time);
}

// The imported CA bundle as the network settings show it: the count, then
// the first subject when the import named one (it may name none).
export function caImportLine(caImport: { certificateCount: number; subjects: readonly string[] }): string {
  const count = `${caImport.certificateCount} certificate${caImport.certificateCount === 1 ? "" : "s"}`;
  const subject = caImport.subjects.find((name) => name.trim() !== "");
  return subject === undefined ? count : `${count} · ${subject}`;
}
