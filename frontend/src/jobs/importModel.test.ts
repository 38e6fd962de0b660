import { describe, expect, it } from "vitest";

import {
  beltValue,
  blockingNotice,
  buildImportRequest,
  guessFormat,
  importCountsText,
  importOutcomeText,
  importSourceCard,
  keyMismatchText,
  readyText,
  regionOfTableArn,
  S3_REGIONS,
  type ImportForm,
} from "./importModel";
import { importJobOf } from "./records";

const ARN = "arn:aws:dynamodb:eu-west-1:000000000000:table/orders";

const FORM: ImportForm = {
  source: "editor",
  json: "[]",
  filePath: "",
  fileFormat: null,
  s3Profile: "",
  s3ObjectArn: "",
  s3Region: "",
  s3Format: null,
  tableProfile: "",
  tableArn: "",
  destinationProfile: "dev",
  destinationArn: ARN,
  conflictMode: "overwrite",
};

describe("import request", () => {
  it.each([
    ["items.JSON?x=1", "json"],
    ["s3://b/data.CSV#frag", "csv"],
    ["items.jsonl", null],
    ["noext", null],
  ])("guesses the format of %s", (path, format) => expect(guessFormat(path)).toBe(format));

  it.each([
    [{ destinationArn: "" }, "Destination profile and table are required."],
    [{ source: "file" }, "Choose a JSON or CSV file to import."],
    [{ source: "file", filePath: "/tmp/a.txt" }, "Select the file format before reviewing the import."],
    [{ source: "s3" }, "Enter an S3 object ARN."],
    [{ source: "s3", s3ObjectArn: "arn:aws:s3:::b/k.csv" }, "Enter the S3 bucket region."],
    [{ source: "s3", s3ObjectArn: "arn:aws:s3:::b/k", s3Region: "eu-west-1" }, "Select the S3 object format before reviewing the import."],
    [{ source: "dynamoTable" }, "Select a source DynamoDB table."],
  ] as const)("stops %j", (patch, message) => {
    const built = buildImportRequest({ ...FORM, ...patch } as ImportForm, "dev");
    expect(built).toMatchObject({ ok: false, message });
  });

  it("builds each source's request, the source profile defaulting to the tab's", () => {
    expect(buildImportRequest({ ...FORM, source: "dynamoTable", tableArn: "arn:x" }, "tabprofile")).toEqual({
      ok: true,
      request: {
        destination: { profileName: "dev", tableArn: ARN },
        source: { type: "dynamoTable", profileName: "tabprofile", tableArn: "arn:x" },
        conflictMode: "overwrite",
      },
    });
    expect(buildImportRequest({ ...FORM, source: "file", filePath: "/d/i.csv", fileFormat: "csv", conflictMode: "skip-existing" }, "dev")).toMatchObject({
      request: { source: { type: "file", filePath: "/d/i.csv", format: "csv" }, conflictMode: "skip-existing" },
    });
  });

  it("finds a table's region from the tab's schema or the ARN", () => {
    expect(regionOfTableArn(ARN, ARN, "eu-west-2")).toBe("eu-west-2");
    expect(regionOfTableArn(ARN, "other", "eu-west-2")).toBe("eu-west-1");
    expect(regionOfTableArn("arn:aws:s3:::bucket")).toBeNull();
    expect(S3_REGIONS).toHaveLength(36);
  });
});

describe("review", () => {
  it("counts blocking items without listed issues", () => {
    expect(blockingNotice({ canImport: false, invalidItems: 3 })).toEqual({
      heading: "Fix 3 blocking issues before importing",
      issues: [],
      extra: ["invalid-items 3 failed validation."],
    });
  });

  it("lists issues with their positions and leaves the duplicate line out when an issue names it", () => {
    const notice = blockingNotice({
      canImport: false,
      duplicateKeyCount: 1,
      issues: [
        { code: "duplicate-key", message: "twice", sourcePosition: { itemIndex: 4 }, itemKey: "pk=a" },
        { code: "malformed", message: "bad JSON", sourcePosition: { line: 7 } },
        { code: "x", message: "?", sourcePosition: null },
      ],
    });
    expect(notice?.heading).toBe("Fix 1 blocking issue before importing");
    expect(notice?.issues.map((i) => `${i.position}|${i.label}`)).toEqual(["Item 5|pk=a", "Line 7|malformed", "Unknown position|x"]);
    expect(notice?.extra).toEqual([]);
    expect(blockingNotice({ canImport: true })).toBeNull();
    expect(blockingNotice({ canImport: false })?.heading).toBe("Fix the blocking issues before importing");
  });

  it.each([
    [{ pk: { name: "id", kind: "S" } }, { pk: { name: "id", kind: "S" } }, null],
    [
      { pk: { name: "id", kind: "S" } },
      { pk: { name: "pk", kind: "S" } },
      "The partition keys are different. Each item needs pk (S) to be written. Items without it are skipped and counted.",
    ],
    [
      { pk: { name: "id", kind: "S" } },
      { pk: { name: "pk", kind: "N" }, sk: { name: "sk", kind: "S" } },
      "The partition and sort keys are different. Each item needs pk (N) and sk (S) to be written. Items without them are skipped and counted.",
    ],
  ])("key mapping %j → %j", (source, destination, text) => {
    expect(keyMismatchText({ source, destination })).toBe(text);
  });

  it.each([
    [{ canImport: true, totalItems: 1199 }, "Ready to import 1,199 items."],
    [{ canImport: true, estimatedTotalItems: 1 }, "Ready to import about 1 item."],
    [{ canImport: true }, "Ready to import."],
  ])("%j", (preflight, text) => expect(readyText(preflight)).toBe(text));
});

describe("import panel", () => {
  const job = (patch: Record<string, unknown>) =>
    importJobOf({ jobId: "j", tableArn: ARN, status: "running", createdAt: "t", processedItems: 10, writtenItems: 9, ...patch })!;

  it.each([
    [{ status: "completed", progressPct: 99 }, 100],
    [{ status: "running", progressPct: 100, totalItems: 10 }, 99],
    [{ status: "running", progressPct: 50 }, null],
    [{ status: "running", progressPct: 50, estimatedTotalItems: 0 }, null],
    [{ status: "running", progressPct: 50, estimatedTotalItems: 20 }, 50],
  ])("belt of %j", (patch, value) => expect(beltValue(job(patch))).toBe(value));

  it.each([
    [{ status: "completed", startedAt: "2026-01-01T00:00:00Z", completedAt: "2026-01-01T00:00:42Z" }, "10 processed in 42s · 9 written"],
    [{ totalItems: 1200, skippedItems: 1, failedItems: 2, invalidItems: 3 }, "10 / 1,200 processed · 9 written · 1 skipped · 2 failed · 3 with invalid keys"],
    [{ estimatedTotalItems: 40 }, "10 / ≈ 40 processed · 9 written"],
    [{ status: "failed", totalItems: 4000, unknownItems: 375 }, "10 / 4,000 processed · 9 written · 375 unknown"],
    [{}, "10 processed · 9 written"],
  ])("counts of %j", (patch, text) => expect(importCountsText(job(patch))).toBe(text));

  // A finished panel's one line names every count that is not zero.
  it.each([
    [{ status: "completed", writtenItems: 1, skippedItems: 1 }, "1 written · 1 skipped"],
    [{ status: "failed", writtenItems: 0, failedItems: 2, unknownItems: 3 }, "0 written · 2 failed · 3 unknown"],
    [{ status: "completed", writtenItems: 1200 }, "1,200 written"],
  ])("outcome of %j", (patch, text) => expect(importOutcomeText(job(patch))).toBe(text));

  it.each([
    [{ sourceKind: "dynamo-table", sourceDescription: "orders (arn:aws:dynamodb:us-west-2:1:table/src)", totalItems: 1 }, { title: "src", detail: "us-west-2 · 1 item" }],
    [{ sourceKind: "file", sourceDescription: "/home/u/items.json", estimatedTotalItems: 5 }, { title: "items.json", detail: "Local file · ≈ 5 items" }],
    [{ sourceKind: "s3", sourceDescription: "arn:aws:s3:::bucket/path/items.csv" }, { title: "items.csv", detail: "S3 · bucket" }],
    [{ sourceKind: "editor" }, { title: "JSON from the editor", detail: "Editor" }],
  ])("source card of %j", (patch, card) => expect(importSourceCard(job(patch))).toEqual(card));
});
