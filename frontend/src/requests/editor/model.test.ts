import { describe, expect, it } from "vitest";

import type { WexlDocument, WexlDocumentSnapshot } from "../../collections/model";
import { LosslessNumber } from "../../lib/ipc/json";
import {
  bestPathMatch,
  canonicalDocument,
  canonicalJson,
  conflictBanner,
  contextRevisionText,
  createTableArnAccepted,
  diagnosticLine,
  diagnosticTarget,
  duplicateName,
  fingerprint,
  incomingSnapshot,
  isDirty,
  missingPlaceholderPaths,
  newOperationName,
  parseFieldSteps,
  unrecognizedEntries,
  withUnrecognized,
} from "./model";

const s = (value: string) => ({ type: "string" as const, value });
const op = (kind: string, name: string, extra: Record<string, unknown> = {}) => ({ kind, fields: { name: s(name), ...extra } });
const doc = (operations: unknown[], extra: Record<string, unknown> = {}): WexlDocument =>
  ({ version: "1.0", name: "Orders", variables: {}, defaults: {}, execution: {}, extensions: {}, operations, ...extra }) as WexlDocument;
const snap = (document: WexlDocument, revision = "r1"): WexlDocumentSnapshot => ({
  path: "/c/Orders.wexl",
  sourceDirectory: "/c",
  revision,
  document,
  diagnostics: [],
});

describe("canonical comparison", () => {
  const saved = doc([op("dynamodb.get", "Get", { tableArn: s("arn:t") })], { source: "name = \"Orders\"\n" });
  it.each([
    ["key order differs", doc([{ fields: { tableArn: s("arn:t"), name: s("Get") }, kind: "dynamodb.get" }]), false],
    ["source and spans differ", doc([{ ...op("dynamodb.get", "Get", { tableArn: s("arn:t") }), span: { start: 1, end: 9 } }], { source: "x" }), false],
    ["an edit undone by hand", doc([op("dynamodb.get", "Get", { tableArn: s("arn:t") })]), false],
    ["a field value changed", doc([op("dynamodb.get", "Get", { tableArn: s("arn:u") })]), true],
    ["a description added", doc([op("dynamodb.get", "Get", { tableArn: s("arn:t") })], { description: "d" }), true],
  ])("%s: dirty %s", (_, draft, dirty) => {
    expect(isDirty(snap(saved), draft, false)).toBe(dirty);
  });

  it("is dirty for a file never saved, or with an input still pending", () => {
    expect(isDirty(snap(saved, ""), saved, false)).toBe(true);
    expect(isDirty(snap(saved), saved, true)).toBe(true);
  });

  it("writes the same text as sorting the whole stripped document, also when read again from its cache", () => {
    const operation = { span: { start: 1 }, kind: "dynamodb.get", fields: { name: s("Get") } };
    const document = doc([operation], { zeta: 1, description: "d", source: "x" });
    const { source: _source, ...plain } = { ...(document as Record<string, unknown>), source: undefined, operations: [{ kind: "dynamodb.get", fields: { name: s("Get") } }] };
    expect(canonicalDocument(document)).toBe(canonicalJson(plain));
    expect(canonicalDocument(document)).toBe(canonicalJson(plain));
  });

  it("keeps exact number digits", () => {
    const a = canonicalDocument(doc([], { x: new LosslessNumber("12345678901234567890") }));
    expect(a).toContain("12345678901234567890");
    expect(a).not.toBe(canonicalDocument(doc([], { x: new LosslessNumber("12345678901234567891") })));
  });
});

describe("fingerprint", () => {
  const d = doc([op("dynamodb.get", "Get")]);
  const base = fingerprint(d, "/c/a.wexl", "r1", contextRevisionText(null, null, [{ name: "b" }, { name: "a" }]));
  it.each([
    ["key order of the draft", fingerprint(doc([{ fields: { name: s("Get") }, kind: "dynamodb.get" }]), "/c/a.wexl", "r1", contextRevisionText(null, null, [{ name: "a" }, { name: "b" }])), true],
    ["path", fingerprint(d, "/c/b.wexl", "r1", contextRevisionText(null, null, [{ name: "a" }, { name: "b" }])), false],
    ["revision", fingerprint(d, "/c/a.wexl", "r2", contextRevisionText(null, null, [{ name: "a" }, { name: "b" }])), false],
    ["environment", fingerprint(d, "/c/a.wexl", "r1", contextRevisionText({ name: "dev", variables: [] }, null, [{ name: "a" }, { name: "b" }])), false],
    ["profiles", fingerprint(d, "/c/a.wexl", "r1", contextRevisionText(null, null, [{ name: "a" }])), false],
  ])("%s: same %s", (_, other, same) => expect(other === base).toBe(same));
});

describe("snapshot from disk and the conflict banner", () => {
  const saved = snap(doc([op("dynamodb.get", "Get")]));
  const newer = snap(doc([op("dynamodb.get", "Get 2")]), "r2");
  it.each([
    ["same revision", saved.document, saved, false, "same"],
    ["newer, draft unchanged", saved.document, newer, false, "take"],
    ["newer, draft only reformatted", doc([{ fields: { name: s("Get") }, kind: "dynamodb.get" }]), newer, false, "take"],
    ["newer, draft edited", doc([op("dynamodb.get", "Mine")]), newer, false, "conflict"],
    ["newer, input pending", saved.document, newer, true, "conflict"],
  ])("%s: %s", (_, draft, incoming, pending, kind) => {
    expect(incomingSnapshot(saved, draft as WexlDocument, incoming, pending).kind).toBe(kind);
  });

  it("offers both choices, replacing expects the newer revision", () => {
    expect(conflictBanner(null)).toEqual({ shown: false });
    expect(conflictBanner(newer)).toEqual({
      shown: true,
      text: "This request changed on disk.",
      reload: "Reload saved version",
      replace: "Replace with my changes",
      expectedRevision: "r2",
    });
  });
});

describe("free names", () => {
  it.each([
    [[], "Query"],
    [["Query"], "Query 2"],
    [["query", "QUERY 2"], "Query 3"],
    [["Get item"], "Query"],
  ])("new operation among %j is %s", (taken, name) => expect(newOperationName("Query", taken)).toBe(name));

  it.each([
    [["Query"], "Query copy"],
    [["Query", "Query copy"], "Query copy 2"],
    [["Query", "query_copy", "Query copy 2"], "Query copy 3"],
  ])("duplicate among %j is %s", (taken, name) => expect(duplicateName("Query", taken)).toBe(name));

  it("adding twice, then duplicating twice", () => {
    const names: string[] = [];
    names.push(newOperationName("Query", names));
    names.push(newOperationName("Query", names));
    names.push(duplicateName("Query", names));
    names.push(duplicateName("Query", names));
    expect(names).toEqual(["Query", "Query 2", "Query copy", "Query copy 2"]);
  });
});

describe("diagnostic reveal", () => {
  const d = doc([op("dynamodb.get", "Get"), op("dynamodb.query", "Q1"), op("dynamodb.query", "Q2")], {
    defaults: { region: s("eu-west-1") },
    execution: { onError: s("stop") },
    unknownFields: { legacy: s("x") },
    extensions: { team: s("a") },
  });
  it.each([
    [{ field: "dynamodb.query[1].limit" }, "operations[2].fields.limit"],
    [{ field: "/dynamodb.query/1/limit" }, "operations[2].fields.limit"],
    [{ field: "dynamodb.query[0].keyValues[2].id" }, "operations[1].fields.keyValues[2].id"],
    [{ field: "dynamodb.query[5].limit" }, null],
    [{ field: "operations[0].fields.tableArn" }, "operations[0].fields.tableArn"],
    [{ field: "/operations/1/a~1b" }, "operations[1].fields.a/b"],
    [{ field: "limit", operation: "Q1" }, "operations[1].fields.limit"],
    [{ field: "region" }, "defaults.region"],
    [{ field: "onError" }, "execution.onError"],
    [{ field: "legacy" }, "unknownFields.legacy"],
    [{ field: "team" }, "x.team"],
    [{ field: "description" }, "description"],
    [{ field: "nowhere" }, null],
  ])("%j → %s", (diagnostic, target) => {
    expect(diagnosticTarget(d, { code: "E", message: "m", ...diagnostic })).toBe(target);
  });

  it("reads pointers and dotted paths alike", () => {
    expect(parseFieldSteps("a.b[2][3].c")).toEqual(["a", "b", 2, 3, "c"]);
    expect(parseFieldSteps("/a/0/~0x")).toEqual(["a", 0, "~x"]);
  });

  it("lands on the exact element, else the deepest prefix", () => {
    const paths = ["operations[2].fields", "operations[2].fields.keyValues", "operations[2].fields.keyValuesX"];
    expect(bestPathMatch("operations[2].fields.keyValues[0].id", paths)).toBe("operations[2].fields.keyValues");
    expect(bestPathMatch("operations[2].fields.keyValuesX", paths)).toBe("operations[2].fields.keyValuesX");
    expect(bestPathMatch("operations[3].fields", paths)).toBeUndefined();
  });
});

it.each([
  ["arn:aws:dynamodb:eu-west-1:123456789012:table/Orders", true],
  ["arn:aws-cn:dynamodb:cn-north-1:123456789012:table/a.b-c_d", true],
  ["arn:aws:dynamodb:eu-west-1:1234:table/Orders", false],
  ["Orders", false],
  ["${env.tableArn}", true],
])("a created table's ARN %s is taken: %s", (arn, taken) => expect(createTableArnAccepted(arn)).toBe(taken));

describe("unrecognized fields", () => {
  const m = (value: Record<string, unknown>) => ({ type: "map", value });
  const l = (value: unknown[]) => ({ type: "list", value });
  const document = doc(
    [
      op("dynamodb.get", "Get", { tableArn: s("arn:t"), colour: s("red") }),
      op("dynamodb.put", "Put", { item: m({ rows: l([m({ stray: s("x"), id: s("1") })]) }) }),
    ],
    { unknownFields: { legacy: s("1") }, extensions: { tool: s("t") } },
  );
  const unknown = (field: string, keys: string[], operation?: string) => ({ code: "WEXL_UNKNOWN_KEY", message: "unknown", field, unknownKeys: keys, ...(operation ? { operation } : {}) });

  it("lists the document's own, and the keys diagnostics name on the document, an operation or inside a value", () => {
    const entries = unrecognizedEntries(document, [
      unknown("", ["legacy"]),
      unknown("", ["tool"]),
      unknown("/dynamodb/get/0", ["colour", "missing"]),
      unknown("dynamodb.put[0].item.rows[0]", ["stray"]),
      unknown("", ["colour"], "Get"),
    ]);
    expect(entries.map((e) => [e.path, e.label, e.operation])).toEqual([
      ["unknownFields.legacy", "legacy", undefined],
      ["x.tool", "x.tool", undefined],
      ["operations[0].fields.colour", "colour", 0],
      ["operations[1].fields.item.rows[0].stray", "item.rows[0].stray", 1],
    ]);
  });

  it("removes and rewrites an entry where it lies, leaving the rest", () => {
    const [, , nested] = unrecognizedEntries(document, [unknown("/dynamodb/get/0", ["colour"]), unknown("dynamodb.put[0].item.rows[0]", ["stray"])]);
    const removed = withUnrecognized(document, nested!, undefined);
    expect((removed.operations as { fields: unknown }[])[1]!.fields).toEqual({ name: s("Put"), item: m({ rows: l([m({ id: s("1") })]) }) });
    expect((removed.operations as unknown[])[0]).toBe((document.operations as unknown[])[0]);
    const legacy = unrecognizedEntries(document, [])[0]!;
    expect(withUnrecognized(document, legacy, s("2")).unknownFields).toEqual({ legacy: s("2") });
  });
});

describe("placeholders without an alias", () => {
  const m = (value: Record<string, unknown>) => ({ type: "map", value });
  const l = (value: unknown[]) => ({ type: "list", value });
  it.each([
    ["defined tokens and templates are no issue", { keyConditionExpression: s("#pk = :v AND ${x}"), expressionAttributeNames: m({ "#pk": s("pk") }), expressionAttributeValues: m({ ":v": s("1") }) }, []],
    ["each missing token under its map", { filterExpression: s("#a = :b OR #a = :c"), expressionAttributeValues: m({ ":c": s("1") }) }, [
      "operations[3].fields.expressionAttributeNames.#a",
      "operations[3].fields.expressionAttributeValues.:b",
    ]],
    ["a whole-map reference defines everything", { filterExpression: s("#a = :b"), expressionAttributeNames: s("${names}"), expressionAttributeValues: s("${values}") }, []],
    ["transaction elements under their own paths", { actions: l([m({ action: s("put") }), m({ conditionExpression: s("attribute_exists(#k)") })]) }, [
      "operations[3].fields.actions[1].expressionAttributeNames.#k",
    ]],
  ])("%s", (_, fields, paths) => {
    expect(missingPlaceholderPaths(3, op("dynamodb.query", "Q", fields as never) as never)).toEqual(paths);
  });
});

describe("diagnosticLine", () => {
  const nothing = { code: "WEXL_UNRESOLVED_TEMPLATE", message: "Expression reference is unavailable: ${pk}: no input, variable or operation result is named pk", operation: "Get", field: "key" };
  it.each([
    ["no environment chosen", nothing, false, `Get: ${nothing.message} · in field key · No environment is selected`],
    ["an environment chosen", nothing, true, `Get: ${nothing.message} · in field key · The selected environments have no such variable`],
    ["a missing key of a known root", { ...nothing, message: "Expression reference is unavailable: ${op.id}: op has no key id" }, false, "Get: Expression reference is unavailable: ${op.id}: op has no key id · in field key"],
    ["another code without a field", { code: "WEXL_SCHEMA", message: "Bad" }, false, "Bad"],
  ])("%s", (_what, diagnostic, selected, line) => {
    expect(diagnosticLine(diagnostic, selected)).toBe(line);
  });
});
