import { describe, expect, it } from "vitest";

import { diagnosticsText, redactDiagnostics } from "./diagnostics";

describe("diagnostics redaction", () => {
  it.each([
    ["arn:aws:iam::123456789012:role/Admin", "arn:aws:iam::[account id]:role/Admin"],
    ["ten 1234567890 and thirteen 1234567890123", "ten 1234567890 and thirteen 1234567890123"],
    ["123456789012", "[account id]"],
    ["a123456789012b 111111111111,222222222222", "a[account id]b [account id],[account id]"],
    ["key AKIAIOSFODNN7EXAMPLE used", "key [access key] used"],
    ["ASIA1234567890123456", "[access key]"],
    ["XAKIAIOSFODNN7EXAMPLE", "XAKIAIOSFODNN7EXAMPLE"],
    ["AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"],
    ["akiaiosfodnn7example", "akiaiosfodnn7example"],
    ["AKIAX123456789012XYZ", "[access key]"],
    ["profile prod-123 in us-east-1: AccessDeniedException", "profile prod-123 in us-east-1: AccessDeniedException"],
  ])("%s", (input, output) => {
    expect(redactDiagnostics(input)).toBe(output);
  });

  it("lays out the choices, notes and failed calls, redacted", () => {
    const text = diagnosticsText({
      stepLabel: "Find tables",
      tabShortName: "DynamoDB",
      databaseName: "Amazon DynamoDB",
      profile: "prod",
      regions: ["us-east-1", "eu-west-1"],
      notes: [{ time: Date.UTC(2025, 0, 2, 3, 4, 5), label: "AUTH", text: "Signed in as arn:aws:sts::123456789012:assumed-role/x" }],
      failedCalls: [
        { headline: "ListTables", region: "eu-west-1", awsErrorCode: "AccessDeniedException", failureKind: "service" },
        { headline: "ListClusters", region: null, awsErrorCode: null, failureKind: "dispatch" },
      ],
    });
    expect(text).toBe(
      [
        "Corvabel setup diagnostics",
        "Step: Find tables (DynamoDB tab)",
        "Database: Amazon DynamoDB",
        "Profile: prod",
        "Regions: us-east-1, eu-west-1",
        "",
        "Log:",
        "2025-01-02T03:04:05.000Z AUTH Signed in as arn:aws:sts::[account id]:assumed-role/x",
        "",
        "Failed AWS calls:",
        "ListTables · eu-west-1 · AccessDeniedException",
        "ListClusters · dispatch",
      ].join("\n"),
    );
    expect(diagnosticsText({ stepLabel: "AWS profile", databaseName: null, profile: null, regions: [], notes: [], failedCalls: [] })).toContain(
      "Database: not chosen\nProfile: not chosen\nRegions: not chosen\n\nLog:\nnothing yet\n\nFailed AWS calls:\nnone",
    );
  });
});
