import { describe, expect, it } from "vitest";

import { LosslessNumber, parseJson } from "../lib/ipc/json";
import { errorDetailsText, errorPanelModel } from "./errorPanel";
import { fnv1a, makeParentId, stableJson } from "./parentId";
import { rowKeyOf } from "./rowKey";
import { tableTitle } from "./TableTitle";
import { newTableTab } from "../lib/tabs/ids";
import type { TableSchema } from "../lib/ipc/types/tables";

const ORDERS = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";

describe("parent ids", () => {
  it.each([
    [["table-scan", ORDERS, "local", "base", "{}", "{}"], "c1a8c127"],
    // Hashed over UTF-16 code units, not UTF-8 bytes (those give 27d70da9).
    [["table-scan", "arn:aws:dynamodb:us-east-1:000000000000:table/Bücher", "local", "base", "{}", "{}"], "b7599006"],
  ])("hashes the scan key %j to %s", (key, hash) => {
    expect(fnv1a(stableJson(key))).toBe(hash);
    expect(makeParentId("table-scan", key, () => "r")).toBe(`table-scan:${hash}:r`);
  });

  it("writes stable JSON with sorted keys and an undefined marker", () => {
    expect(stableJson({ b: 1, a: [undefined, { d: null, c: "x" }] })).toBe('{"a":["__undefined__",{"c":"x","d":null}],"b":1}');
  });

  it("draws a new random id for every first page", () => {
    const first = makeParentId("table-query", ["k"]);
    const second = makeParentId("table-query", ["k"]);
    expect(first.split(":").slice(0, 2)).toEqual(second.split(":").slice(0, 2));
    expect(first).not.toBe(second);
  });
});

const schema: Pick<TableSchema, "pk" | "sk"> = { pk: { name: "pk", kind: "S" }, sk: { name: "sk", kind: "S" } };

describe("row keys", () => {
  it("keeps keys apart where a separator falls differently", () => {
    expect(rowKeyOf({ pk: "a-b", sk: "c" }, schema)).not.toBe(rowKeyOf({ pk: "a", sk: "b-c" }, schema));
    expect(rowKeyOf({ pk: "a", sk: "b" }, schema)).not.toBe(rowKeyOf({ pk: '"a","b"', sk: undefined }, schema));
  });

  it("tells numbers beyond 2^53 apart and ignores other attributes", () => {
    const numeric = { pk: { name: "id", kind: "N" as const } };
    const [a, b] = [parseJson('{"id":9007199254740993}'), parseJson('{"id":9007199254740992}')] as Record<string, unknown>[];
    expect(rowKeyOf(a as Record<string, unknown>, numeric)).not.toBe(rowKeyOf(b as Record<string, unknown>, numeric));
    expect(rowKeyOf({ id: new LosslessNumber("12"), x: 1 }, numeric)).toBe(rowKeyOf({ id: new LosslessNumber("12"), x: 2 }, numeric));
    expect(rowKeyOf({ id: 7 }, numeric)).not.toBe(rowKeyOf({ id: "7" }, numeric));
  });
});

describe("the title of a table tab", () => {
  it("names the tab's own profile when another profile lists the same table", () => {
    const local = { name: "orders", arn: ORDERS, region: "us-east-1", profile: "local" };
    const local2 = { ...local, profile: "local2" };
    expect(tableTitle(newTableTab(local), [local2, local])).toBe("local : us-east-1 : orders");
    expect(tableTitle(newTableTab(local2), [local2, local])).toBe("local2 : us-east-1 : orders");
    // The state's one record of the ARN is the other profile's now.
    expect(tableTitle(newTableTab(local), [local2])).toBe("local : us-east-1 : orders");
    expect(tableTitle(null, [local2])).toBe("No table selected");
  });
});

describe("error panel", () => {
  const aws = {
    message: 'ResourceNotFoundException: table \\"orders\\" not found\\nmore',
    userMessage: "Requested resource not found",
    service: "dynamodb",
    operation: "Scan",
    profile: "local",
    region: "us-east-1",
    resource: ORDERS,
    sourceService: "sts",
    sourceOperation: "unknown",
    providerKind: null,
    awsErrorCode: "ResourceNotFoundException",
    awsRequestId: "req-1",
    raw: null,
    errorChain: ["", 'ResourceNotFoundException: table "orders" not found', "service error", "service error", "DispatchFailure(x)", "Headers { a }"],
    httpStatus: 400,
    failureKind: "service",
    retryable: false,
  };

  it("summarises an AWS error record with its detail rows and chain", () => {
    const model = errorPanelModel(aws, "Failed to scan table");
    expect(model.summary).toBe('ResourceNotFoundException: table "orders" not found');
    expect(errorDetailsText(model)).toBe(
      [
        "Cause: Requested resource not found",
        "Operation: DynamoDB Scan",
        "Source: AWS STS",
        "Profile: local",
        "Region: us-east-1",
        "Request ID: req-1",
        "Status: 400",
        "Diagnostic chain:",
        "service error",
      ].join("\n"),
    );
  });

  it("leaves out a cause that only repeats the summary, and unknown services", () => {
    const model = errorPanelModel({ ...aws, message: "Table   gone", userMessage: "table gone", service: "unknown", operation: "unknown", sourceService: null, errorChain: null });
    expect(model.rows.map((row) => row.label)).toEqual(["Profile", "Region", "Request ID", "Status"]);
  });

  // The same sentence every service's error box shows for a profile whose
  // session ended; the provider's words stay as the cause.
  it("leads with the user's sentence for credentials the call could not load", () => {
    const signedOut = {
      ...aws,
      message: "credentials not loaded: the SSO session of profile dev has expired or is missing; sign in again",
      userMessage: 'DynamoDB Scan needs profile dev to be signed in: its SSO session has ended. Choose "Sign In" on the profile chip in the title bar, then try again.',
      awsErrorCode: null,
      sourceService: null,
      failureKind: "credentials",
      providerKind: "tokenNotLoaded",
    };
    const model = errorPanelModel(signedOut, "Failed to scan table");
    expect(model.summary).toBe(signedOut.userMessage);
    expect(model.rows[0]).toEqual({ label: "Cause", value: signedOut.message });
  });

  it.each([
    [
      "Invalid scan pagination cursor: bad",
      { summary: "Invalid scan pagination cursor: bad", rows: [] },
    ],
    [
      `ValidationException: ${"x".repeat(200)}\\nx-amzn-RequestId: ABC-123`,
      {
        summary: `ValidationException: ${"x".repeat(177 - 21)}…`,
        rows: [
          { label: "Code", value: "ValidationException" },
          { label: "Request ID", value: "ABC-123" },
        ],
      },
    ],
    [null, { summary: "Failed to query table", rows: [] }],
  ])("reads a plain failure %#", (error, expected) => {
    expect(errorPanelModel(error, "Failed to query table")).toEqual({ ...expected, chain: [] });
  });
});
