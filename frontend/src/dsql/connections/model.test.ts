import { describe, expect, it } from "vitest";

import type { DsqlProbeStage } from "../../lib/ipc/contract";
import { parseClusterArn, publicHost, serviceHost } from "./arn";
import {
  caImportLine,
  DEFAULT_NETWORK,
  failTest,
  finishTest,
  IDLE_TEST,
  networkPayload,
  publicEndpoint,
  settingsFingerprint,
  shouldResolveOnRoute,
  startTest,
  statusLine,
  validateForm,
  withResolution,
  withStage,
  withStoredNetwork,
  type FormFields,
  type TestRequest,
} from "./form";
import { dsqlTree, nodeAccessibleName, statusTone } from "./tree";

const ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abc123def";

describe("cluster ARN", () => {
  it.each([
    [ARN, true],
    [`  ${ARN}  `, true],
    ["arn:aws-cn:dsql:cn-north-1:123456789012:cluster/x-1", true],
    ["arn:aws-us-gov:dsql:us-gov-west-1:123456789012:cluster/Ab9", true],
    ["arn:aws:dsql:us-east-1:12345678901:cluster/abc", false], // 11-digit account
    ["arn:aws:dsql:US-EAST-1:123456789012:cluster/abc", false], // upper-case region
    ["arn:aws:dsql:us-east-1:123456789012:cluster/", false],
    ["arn:aws:dsql:us-east-1:123456789012:cluster/a_b", false],
    ["arn:aws:rds:us-east-1:123456789012:cluster/abc", false],
    ["arn:azure:dsql:us-east-1:123456789012:cluster/abc", false],
    ["arn:aws:dsql:us-east-1:123456789012:cluster/abc/extra", false],
  ])("%s valid: %s", (text, valid) => {
    expect(parseClusterArn(text) !== null).toBe(valid);
  });

  it("names its parts and derives the hosts", () => {
    const arn = parseClusterArn(ARN)!;
    expect(arn).toEqual({ partition: "aws", region: "us-east-1", accountId: "123456789012", identifier: "abc123def" });
    expect(publicHost(arn)).toBe("abc123def.dsql.us-east-1.on.aws");
    expect(publicHost(arn, { arn: ARN, profile: "p", endpoint: "given.example" })).toBe("given.example");
    expect(serviceHost(arn, "com.amazonaws.us-east-1.dsql-fnh4")).toBe("abc123def.dsql-fnh4.us-east-1.on.aws");
    expect(publicHost(parseClusterArn("arn:aws-cn:dsql:cn-north-1:123456789012:cluster/x")!)).toBe("x.dsql.cn-north-1.on.amazonwebservices.com.cn");
  });
});

describe("sidebar tree", () => {
  it("groups clusters and orphan connections by profile, region and name", () => {
    const other = "arn:aws:dsql:eu-west-1:123456789012:cluster/zzz";
    const tree = dsqlTree(
      [
        { arn: ARN, profile: "prod", region: "us-east-1", identifier: "abc123def", tags: { Name: " orders " }, status: "ACTIVE", peerClusterArns: ["x", "y"] },
        { arn: ARN, profile: "dev", region: "us-east-1", identifier: "abc123def", status: "PENDING_SETUP", isStale: true },
      ],
      [
        { id: "c2", profileName: "prod", clusterArn: ARN, role: "reader" },
        { id: "c1", profileName: "prod", clusterArn: ARN, role: "admin" },
        { id: "c3", profileName: "dev", clusterArn: other, role: "admin" },
      ],
    );
    expect(tree.map((p) => p.profile)).toEqual(["dev", "prod"]);
    const dev = tree[0]!;
    expect(dev.regions.map((r) => r.region)).toEqual(["eu-west-1", "us-east-1"]);
    const orphan = dev.regions[0]!.clusters[0]!;
    // A connection without a record for its profile borrows no record of another ARN: named from its own ARN.
    expect([orphan.name, orphan.tone, orphan.statusTooltip, orphan.endpoint]).toEqual(["zzz", "neutral", "Status unknown", "zzz.dsql.eu-west-1.on.aws"]);
    const stale = dev.regions[1]!.clusters[0]!;
    expect([stale.note, stale.tone, nodeAccessibleName(stale)]).toEqual(["Stale", "busy", "abc123def (Stale)"]);
    const prod = tree[1]!.regions[0]!.clusters[0]!;
    expect(prod.note).toBe("3 Regions");
    expect(prod.connections.map((c) => c.label)).toEqual(["orders · admin", "orders · reader"]);
  });

  it.each([
    ["active", "ok"],
    ["INACTIVE", "idle"],
    ["PENDING_DELETE", "busy"],
    ["FAILED", "error"],
    ["SOMETHING_NEW", "neutral"],
    [null, "neutral"],
  ])("status %s has tone %s", (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });
});

const fields = (over: Partial<FormFields> = {}, network: Partial<FormFields["network"]> = {}): FormFields => ({
  profileName: "prod",
  clusterArn: ARN,
  role: "admin",
  ...over,
  network: { ...DEFAULT_NETWORK, ...network },
});

describe("validation", () => {
  it.each<[string, FormFields, string | null]>([
    // Several faults at once: the first rule in order wins.
    ["no profile first", fields({ profileName: "", clusterArn: "", role: "" }), "Choose an AWS profile."],
    ["blank ARN before role", fields({ clusterArn: "   ", role: "" }), "Enter a cluster ARN."],
    ["invalid ARN", fields({ clusterArn: "arn:aws:dsql:us-east-1:12345678901:cluster/abc", role: "" }), "Enter a valid cluster ARN."],
    ["no role", fields({ role: "  " }, { route: "privateLinkPrivateDns" }), "Enter a database role."],
    ["PrivateLink service", fields({}, { route: "privateLinkNoPrivateDns", trustMode: "customCaOnly" }), "Enter the endpoint service name."],
    [
      "VPC endpoint host",
      fields({}, { route: "privateLinkNoPrivateDns", endpointServiceName: "com.amazonaws.us-east-1.dsql-fnh4", trustMode: "customCaOnly" }),
      "Enter the VPC endpoint DNS name or IP address.",
    ],
    ["CA digest", fields({}, { trustMode: "systemAndCustomCa" }), "Import a CA bundle (PEM)."],
    ["custom CA only with a stored digest", fields({}, { trustMode: "customCaOnly", customCaSha256: "ab".repeat(32) }), null],
    ["private DNS needs no host", fields({}, { route: "privateLinkPrivateDns", endpointServiceName: "svc" }), null],
    ["complete", fields(), null],
  ])("%s", (_name, input, message) => {
    expect(validateForm(input)).toBe(message);
  });

  it("defaults to certificate verification and sends trimmed, nulled texts", () => {
    expect(DEFAULT_NETWORK.tlsLevel).toBe("verifyFull");
    expect(networkPayload(ARN, { ...DEFAULT_NETWORK, endpointServiceName: "  svc ", vpcEndpointHost: "  " })).toEqual({
      clusterArn: ARN,
      route: "public",
      endpointServiceName: "svc",
      clusterVpcEndpoint: null,
      vpcEndpointHost: null,
      tokenHost: "serviceHost",
      tlsLevel: "verifyFull",
      trustMode: "system",
      customCaSha256: null,
    });
  });

  it("keeps route and TLS but clears endpoints when no network is stored", () => {
    const current = { ...DEFAULT_NETWORK, route: "privateLinkPrivateDns" as const, tlsLevel: "require" as const, endpointServiceName: "svc", vpcEndpointHost: "h" };
    expect(withStoredNetwork(current, null)).toEqual({ ...current, endpointServiceName: "", vpcEndpointHost: "" });
    expect(withStoredNetwork(current, { route: "public", tlsLevel: "verifyFull", trustMode: "customCaOnly", customCaSha256: "d", tokenHost: "dsqlHost" })).toEqual({
      ...DEFAULT_NETWORK,
      trustMode: "customCaOnly",
      customCaSha256: "d",
      tokenHost: "dsqlHost",
    });
  });
});

describe("PrivateLink resolution", () => {
  it("is asked once across route switches while a resolution is stored", () => {
    let resolution = null as Parameters<typeof shouldResolveOnRoute>[1];
    let asked = 0;
    for (const route of ["public", "privateLinkPrivateDns", "public", "privateLinkNoPrivateDns", "privateLinkPrivateDns"] as const) {
      if (shouldResolveOnRoute(route, resolution, false)) {
        asked += 1;
        resolution = { endpointServiceName: "svc", clusterVpcEndpoint: null, vpcEndpointHosts: [], notes: [] };
      }
    }
    expect(asked).toBe(1);
    expect(shouldResolveOnRoute("privateLinkPrivateDns", null, true)).toBe(false);
  });

  it("fills only an empty service field and takes a resolved cluster endpoint", () => {
    const resolved = { endpointServiceName: "svc-new", clusterVpcEndpoint: "vpce-1", vpcEndpointHosts: [], notes: [] };
    expect(withResolution({ ...DEFAULT_NETWORK, endpointServiceName: "" }, resolved)).toMatchObject({ endpointServiceName: "svc-new", clusterVpcEndpoint: "vpce-1" });
    expect(withResolution({ ...DEFAULT_NETWORK, endpointServiceName: "typed", clusterVpcEndpoint: "old" }, { ...resolved, clusterVpcEndpoint: null })).toMatchObject({
      endpointServiceName: "typed",
      clusterVpcEndpoint: "old",
    });
  });
});

const stage = (kind: DsqlProbeStage["kind"], status: DsqlProbeStage["status"], extra: Partial<DsqlProbeStage> = {}): DsqlProbeStage => ({
  kind,
  status,
  summary: `${kind} ${status}`,
  detail: null,
  guidance: null,
  durationMs: null,
  ...extra,
});

describe("connection test and status line", () => {
  const base = fields();
  const fingerprint = settingsFingerprint(base);
  const request = { profileName: "prod", clusterArn: ARN, role: "admin" } as TestRequest;
  const line = (test: Parameters<typeof statusLine>[0]["test"], fp = fingerprint, extra: Partial<Parameters<typeof statusLine>[0]> = {}) =>
    statusLine({ saving: false, message: null, test, role: "admin", fingerprint: fp, ...extra });

  it("streams stages in place and names the one running", () => {
    let test = startTest(fingerprint, 0);
    expect(line(test)).toMatchObject({ title: "Checking AWS credentials…", detail: "0 of 6 checks done" });
    test = withStage(test, stage("credentials", "running"), 10);
    test = withStage(test, stage("credentials", "passed"), 20);
    test = withStage(test, stage("cluster", "warning"), 30);
    expect(test.phase === "running" && test.stages.length).toBe(2);
    expect(test.phase === "running" && test.firstSeen.credentials).toBe(10);
    expect(line(test)).toMatchObject({ title: "Checking network route…", detail: "2 of 6 checks done" });
  });

  it("shows a passed or failed outcome only for the settings it was made for", () => {
    const running = withStage(startTest(fingerprint, 1000), stage("credentials", "passed"), 1100);
    const passed = finishTest(running, request, { passed: true, stages: [], currentUser: "admin", dsqlMajorVersion: null }, 2350);
    expect(line(passed)).toEqual({ tone: "ok", title: "Connection test passed", detail: "1 of 6 checks · 1.4 s · connected as admin" });
    const changed = settingsFingerprint(fields({ role: "reader" }));
    expect(line(passed, changed).title).toBe("Settings changed since the last test");
    // Whitespace around the role is no change of settings.
    expect(line(passed, settingsFingerprint(fields({ role: " admin " }))).title).toBe("Connection test passed");

    const failedStages = [stage("credentials", "passed"), stage("cluster", "passed"), stage("tcp", "failed", { detail: "connect timed out" })];
    const failed = finishTest(startTest(fingerprint, 0), request, { passed: false, stages: failedStages, currentUser: null, dsqlMajorVersion: null }, 10);
    expect(line(failed)).toMatchObject({ title: "Failed at Network route", detail: "connect timed out" });
    const couldNot = failTest(startTest(fingerprint, 0), "no channel", 5);
    expect(line(couldNot)).toMatchObject({ title: "Test couldn't run", detail: "no channel" });
    expect(line(couldNot, changed).title).toBe("Settings changed since the last test");
  });

  it("puts saving and a current message first", () => {
    const message = { tone: "error" as const, title: "Couldn't save: boom", fingerprint };
    expect(line(IDLE_TEST, fingerprint, { saving: true, message }).title).toBe("Saving…");
    expect(line(IDLE_TEST, fingerprint, { message })).toEqual({ tone: "error", title: "Couldn't save: boom" });
    expect(line(IDLE_TEST, "other", { message }).title).toBe("Not tested yet");
  });

  it("says where the public endpoint came from: the test's GetCluster answer for these settings, else the record", () => {
    const arn = parseClusterArn(ARN)!;
    const record = { arn: ARN, profile: "p", endpoint: "stored.example", described: false };
    const tested = finishTest(startTest(fingerprint, 0), request, { passed: false, stages: [], currentUser: null, dsqlMajorVersion: null, clusterEndpoint: "answered.example" }, 10);
    const unanswered = finishTest(startTest(fingerprint, 0), request, { passed: false, stages: [], currentUser: null, dsqlMajorVersion: null, clusterEndpoint: null }, 10);
    const derived = "Worked out from the cluster ARN, because GetCluster wasn't available.";
    expect(publicEndpoint(arn, record, tested, fingerprint)).toEqual({ host: "answered.example", source: "From GetCluster in the connection test." });
    expect(publicEndpoint(arn, record, tested, "other settings")).toEqual({ host: "stored.example", source: derived });
    expect(publicEndpoint(arn, record, unanswered, fingerprint)).toEqual({ host: "stored.example", source: derived });
    expect(publicEndpoint(arn, { ...record, described: true }, IDLE_TEST, fingerprint).source).toBe("From the cluster's GetCluster response.");
    expect(publicEndpoint(arn, null, IDLE_TEST, fingerprint)).toEqual({ host: publicHost(arn), source: derived });
  });

  it("ignores stages once the test has finished", () => {
    const done = finishTest(startTest(fingerprint, 0), request, { passed: true, stages: [stage("identity", "passed")], currentUser: null, dsqlMajorVersion: null }, 10);
    expect(withStage(done, stage("credentials", "failed"), 11)).toBe(done);
    expect(line(done).detail).toBe("1 of 6 checks · 0.0 s · connected as admin");
  });
});

describe("imported CA bundle", () => {
  it.each([
    [1, [], "1 certificate"],
    [2, ["", "CN=Corp Root"], "2 certificates · CN=Corp Root"],
    [3, ["CN=Corp Root", "CN=Other"], "3 certificates · CN=Corp Root"],
  ])("%i certificates with subjects %j read %j", (certificateCount, subjects, line) => {
    expect(caImportLine({ certificateCount, subjects })).toBe(line);
  });
});
