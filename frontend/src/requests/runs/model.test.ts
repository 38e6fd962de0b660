import { describe, expect, it } from "vitest";

import {
  clusterNames,
  dsqlFacts,
  dsqlTargetLine,
  guardLines,
  humaniseKey,
  mergeEndpoints,
  needsApproval,
  operationResource,
  operationRunState,
  outcomeSummary,
  pageLabel,
  runningLine,
  splitResult,
  storedResultsHeight,
  toOutcome,
  toPreparation,
  uniqueColumnNames,
  type EndpointUse,
} from "./model";

const s = (value: string) => ({ type: "string", value });
const i = (value: string) => ({ type: "integer", value });
const m = (value: Record<string, unknown>) => ({ type: "map", value });
const l = (value: unknown[]) => ({ type: "list", value });

describe("results panel height", () => {
  it.each([
    ["5000", 800, 600],
    ["abc", 800, 320],
    [null, 800, 320],
    ["0", 800, 320],
    ["-5", 800, 320],
    ["100", 800, 160],
    ["400", 800, 400],
    ["400", 100, 160],
  ])("stored %j on a %i-pixel window opens at %i", (stored, inner, height) => {
    expect(storedResultsHeight(stored, inner)).toBe(height);
  });
});

describe("approval", () => {
  const use = (source: string) => ({ operationName: "a", operationKind: "dynamodb.get", service: "dynamodb", role: "operation", endpoint: null, source });
  it.each([
    ["reads through saved profiles", { tableActions: [], endpointUses: [use("profile")] }, false],
    ["a table deletion", { tableActions: [{ name: "Drop", kind: "dynamodb.deleteTable", target: "arn:t" }], endpointUses: [] }, true],
    ["an endpoint written into the request", { tableActions: [], endpointUses: [use("documentOverride")] }, true],
  ])("%s asks: %s", (_, preparation, asks) => expect(needsApproval(toPreparation({ preparationId: "p", ...preparation }))).toBe(asks));

  it.each([
    [s("${env.guard}"), { guardText: "${env.guard}" }],
    [m({ expectTableName: s("Orders"), expectItemCountAtMost: i("10") }), { expectTableName: "Orders", expectItemCountAtMost: "10" }],
    [m({ expectTableName: s("Orders"), other: i("1") }), { expectTableName: "Orders", other: '{\n  "other": "1"\n}' }],
    [null, null],
  ])("guard %j", (guard, lines) => expect(guardLines(guard as never)).toEqual(lines));
});

describe("progress", () => {
  const order = ["a", "b", "c"];
  it.each([
    [{ phase: "running", completed: 2 }, ["processed", "processed", "waiting"]],
    [{ phase: "running", completed: 1, currentOperation: "b" }, ["processed", "running", "waiting"]],
    [{ phase: "running", currentOperation: "zz" }, ["waiting", "waiting", "waiting"]],
  ])("%j", (progress, states) => expect(order.map((name) => operationRunState(order, name, progress))).toEqual(states));

  it("a name outside the order waits", () => expect(operationRunState(order, "x", { phase: "running", completed: 3 })).toBe("waiting"));

  it.each([
    [null, 3, "Request running · 3s"],
    [{ phase: "validating", currentOperation: "Drop" }, 0, "Checking Drop · 0s"],
    [
      { phase: "running", currentOperation: "Load", total: 3, completed: 1, currentItems: { processed: 1200, total: 5000 }, currentEndpoint: "http://127.0.0.1:5" },
      7,
      "Running Load · 7s · 1/3 complete · 1,200/5,000 items · Endpoint http://127.0.0.1:5",
    ],
  ])("line for %j", (progress, elapsed, line) => expect(runningLine(progress, elapsed)).toBe(line));

  it("merges endpoints by operation, kind, role and service", () => {
    const e = (operationName: string, endpoint: string, role = "operation"): EndpointUse => ({
      operationName, operationKind: "dynamodb.get", service: "dynamodb", role, endpoint, source: "profile",
    });
    expect(mergeEndpoints([e("a", "1"), e("b", "2")], [e("a", "3"), e("a", "4", "importSource")])).toEqual([e("a", "3"), e("b", "2"), e("a", "4", "importSource")]);
  });
});

describe("outcome summaries", () => {
  it.each([
    [{ status: "failed", type: "dynamodb.get", error: { code: "AWS", message: "boom" } }, "AWS: boom"],
    // An AWS message that begins with its code names it once.
    [
      { status: "failed", type: "dynamodb.get", error: { code: "ResourceNotFoundException", message: "ResourceNotFoundException: Requested resource not found" } },
      "ResourceNotFoundException: Requested resource not found",
    ],
    [{ status: "skipped", type: "dynamodb.get" }, "Operation skipped"],
    [{ status: "success", type: "dynamodb.query", result: m({ items: l([m({}), m({})]) }) }, "2 items returned"],
    [{ status: "success", type: "athena.query", result: m({ rows: l([m({})]) }) }, "1 row returned"],
    [{ status: "success", type: "athena.query", result: m({ queryExecutionId: s("q") }) }, "Query submitted"],
    [{ status: "success", type: "dynamodb.deleteTable" }, "No data returned"],
    [{ status: "success", type: "dynamodb.describeTable", result: m({ table: m({}) }) }, "Result available"],
    [{ status: "success", type: "dsql.query", result: m({ statements: l([m({ columns: l([m({})]), rowCount: i("1234") })]) }) }, "1,234 rows returned"],
    [{ status: "success", type: "dsql.query", result: m({ statements: l([m({ rowsAffected: i("1") })]), attempts: i("3") }) }, "1 row affected · 3 attempts"],
    [{ status: "success", type: "dsql.transaction", result: m({ statements: l([m({}), m({})]) }) }, "2 statements"],
    [{ status: "success", type: "dsql.query", result: m({ statements: l([m({ commandTag: s("CREATE TABLE") })]) }) }, "CREATE TABLE"],
    [{ status: "success", type: "dsql.listSchemas", result: m({ schemas: l([m({})]) }) }, "1 schema"],
    [{ status: "success", type: "dsql.waitForJob", result: m({ state: s("completed") }) }, "Job completed"],
  ])("%j → %s", (outcome, summary) => expect(outcomeSummary(toOutcome({ name: "o", ...outcome }))).toBe(summary));

  it("splits the kind's metadata keys from the data", () => {
    const { metadata, data } = splitResult("dynamodb.query", m({ items: l([]), count: i("0"), requestId: s("r") }) as never);
    expect(Object.keys(metadata)).toEqual(["count", "requestId"]);
    expect(data).toEqual(m({ items: l([]) }));
  });

  it.each([
    ["requestId", "Request ID"],
    ["scannedCount", "Scanned count"],
    ["lastEvaluatedKey", "Last evaluated key"],
    ["table_name", "Table name"],
    ["http2Status", "Http2 status"],
  ])("%s reads %s", (key, label) => expect(humaniseKey(key)).toBe(label));

  it("names repeated columns id, id_2, id_3", () => expect(uniqueColumnNames(["id", "id", "x", "id"])).toEqual(["id", "id_2", "x", "id_3"]));

  it.each([
    [0, 120, "1–50 of 120"],
    [2, 120, "101–120 of 120"],
  ])("page %i of %i", (page, total, label) => expect(pageLabel(page, total)).toBe(label));

  it("reads DSQL facts from the error's details", () => {
    expect(
      dsqlFacts({
        code: "DSQL", message: "m",
        details: { commitStatus: "unknown", statementIndex: 1, transactionEndedAt: 0, attempts: 2, hint: "retry", detail: "d" },
        awsError: { service: "dsql", awsErrorCode: "40001" },
      }),
    ).toEqual({
      commitLine: { text: "May or may not have committed. Check the data before running this again.", warning: true },
      endedLine: "Statement 1 ended the transaction with its own COMMIT or ROLLBACK; later statements ran outside it.",
      codeLine: "SQLSTATE 40001 · Statement 2 · 2 attempts",
      detail: "d",
      hint: "Hint: retry",
    });
  });
});

describe("DSQL connections", () => {
  const ARN = "arn:aws:dsql:eu-west-1:123456789012:cluster/abc123";
  const target = (extra: Record<string, unknown> = {}) =>
    toPreparation({ dsqlTargets: [{ operationNames: ["A", "B"], clusterArn: ARN, profile: "dev", region: "eu-west-1", databaseRole: "admin", isAdmin: true, route: "public", tlsLevel: "verifyFull", ...extra }] })
      .dsqlTargets[0]!;
  const clusters = clusterNames([
    { arn: ARN, profile: "prod", identifier: "abc123", tags: { Name: " Prod orders " } },
    { arn: ARN, profile: "dev", identifier: "abc123", tags: { Name: "  " } },
    { arn: "arn:aws:dsql:eu-west-1:123456789012:cluster/zzz", profile: "dev" },
  ]);
  it.each([
    ["the same ARN and profile wins; a blank Name tag gives the identifier", target(), clusters, "A, B: abc123 (eu-west-1) · admin · TLS verified"],
    ["else the same ARN", target({ profile: "other" }), clusters, "A, B: Prod orders (eu-west-1) · admin · TLS verified"],
    ["else the identifier in the ARN", target({ route: "privateLinkNoPrivateDns", tlsLevel: "require" }), [], "A, B: abc123 (eu-west-1) · admin · PrivateLink (no private DNS) · TLS encrypt only"],
    ["no ARN nor role yet", target({ clusterArn: null, databaseRole: null, route: "privateLinkPrivateDns" }), clusters, "A, B: Cluster resolved during run · role resolved during run · PrivateLink · TLS verified"],
  ])("%s", (_, t, known, line) => expect(dsqlTargetLine(t, known)).toBe(line));
  it("leaves out clusters without a name or identifier", () => expect(clusters.map((c) => c.name)).toEqual(["Prod orders", "abc123"]));
});

describe("operationResource", () => {
  const s = (value: string) => ({ type: "string" as const, value });
  it.each([
    [{ tableArn: s("arn:aws:dynamodb:eu-west-1:123456789012:table/Orders") }, "table Orders"],
    [{ tableArn: s("${env.table}") }, "table ${env.table}"],
    [{ clusterArn: s("arn:aws:dsql:us-east-1:123456789012:cluster/abc123"), databaseRole: s("admin") }, "cluster abc123"],
    [{ workgroup: s("analytics"), database: s("logs") }, "workgroup analytics"],
    [{ tableArn: s("") }, null],
    [{ sql: s("SELECT 1") }, null],
  ])("%o names %s", (fields, resource) => {
    expect(operationResource(fields)).toBe(resource);
  });
});
