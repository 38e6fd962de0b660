import { describe, expect, it } from "vitest";

import {
  diagnosticLocation,
  issueCount,
  lastPathComponent,
  mergeCollection,
  nameRefused,
  olderCollectionPaths,
  requestExists,
  requestFileMissing,
  requestFilePath,
  requestPaletteEntries,
  tabFromSnapshot,
  toCollection,
  toDiscovery,
} from "./model";
import { queryToDocument, type TableQueryConfiguration } from "./queryDocument";

describe("name rules", () => {
  it.each([
    ["orders", "request", false],
    ["  orders  ", "request", false],
    ["", "request", true],
    ["   ", "collection", true],
    ["orders.", "request", true],
    ["Collection", "request", true],
    ["COLLECTION", "collection", false],
    ["a/b", "collection", true],
    ["a\\b", "request", true],
    ["../x", "request", true],
    ["..", "collection", true],
    ["a:b", "request", true],
    ["what?", "request", true],
    ["tab\there", "request", true],
    ['say "hi"', "request", true],
    ["a<b>c|d*", "request", true],
    ["v1.2 draft", "request", false],
  ] as const)("%j as a %s name refused: %s", (name, kind, refused) => {
    expect(nameRefused(name, kind)).toBe(refused);
  });
});

describe("paths", () => {
  it.each([
    ["/w/shop/", "shop"],
    ["C:\\w\\shop\\\\", "shop"],
    ["/", "/"],
    ["shop", "shop"],
  ])("%s ends in %s", (path, last) => {
    expect(lastPathComponent(path)).toBe(last);
  });

  it("builds a request file path without doubled separators", () => {
    expect(requestFilePath("/w/shop//", "orders")).toBe("/w/shop/orders.wexl");
  });

  it.each([
    [{ code: "c", message: "m", path: "/a.wexl", line: 3, column: 7 }, "/a.wexl:3:7"],
    [{ code: "c", message: "m", path: "/a.wexl", line: 3 }, "/a.wexl:3"],
    [{ code: "c", message: "m", path: "/a.wexl" }, "/a.wexl"],
    [{ code: "c", message: "m" }, null],
  ])("locates diagnostic %j", (diagnostic, text) => {
    expect(diagnosticLocation(diagnostic)).toBe(text);
  });

  it("counts issues", () => {
    expect([issueCount(1), issueCount(3)]).toEqual(["1 issue", "3 issues"]);
  });
});

const snapshot = (path: string, name: string) => ({ path, sourceDirectory: "/w/shop", revision: "r1", document: { name }, diagnostics: [] });

describe("collections in the discovery", () => {
  const shop = toCollection({ path: "/w/shop", requests: [snapshot("/w/shop/orders.wexl", "orders"), snapshot("/w/shop/x.wexl", "Refunds")] });

  it("shows an older path once, and never one that is a collection", () => {
    const discovery = toDiscovery({ collections: [shop], legacyPaths: ["/w/old", "/w/shop"] });
    expect(olderCollectionPaths(discovery, ["/w/old", "/w/found", "/w/shop"])).toEqual(["/w/old", "/w/found"]);
  });

  it("puts a tracked collection in place of the old one and out of the older paths", () => {
    const discovery = toDiscovery({ collections: [toCollection({ path: "/w/shop" })], legacyPaths: ["/w/old"] });
    const migrated = toCollection({ path: "/w/old" });
    const merged = mergeCollection(mergeCollection(discovery, shop), migrated);
    expect(merged.collections.map((c) => [c.path, c.requests.length])).toEqual([
      ["/w/shop", 2],
      ["/w/old", 0],
    ]);
    expect(merged.legacyPaths).toEqual([]);
  });

  it.each([
    ["orders", [], true],
    ["Refunds", [], true],
    ["refunds", [], false],
    ["drafts", [tabFromSnapshot(snapshot("/w/shop/drafts.wexl", "drafts"))], true],
    ["drafts", [], false],
  ])("a new request %s clashes: %s", (name, tabs, clash) => {
    expect(requestExists(shop, name, tabs as never)).toBe(clash as boolean);
  });

  it("opens a request tab from a snapshot", () => {
    const tab = tabFromSnapshot({ path: "/w/my shop/a b.wexl", sourceDirectory: "/w/my shop", revision: "", document: { name: "a b" } });
    expect(tab).toMatchObject({
      id: "request-wexl-%2Fw%2Fmy%20shop%2Fa%20b.wexl",
      label: "a b",
      path: "/requests/%2Fw%2Fmy%20shop/a%20b",
      folder: "my shop",
      folderPath: "/w/my shop",
      wexlSourceDirectory: "/w/my shop",
      variables: {},
      results: {},
      profile: "default",
    });
    expect("wexlRevision" in tab).toBe(false);
  });

  it("gives the palette one entry per request of every collection", () => {
    const other = toCollection({ path: "/w/ops/", requests: [snapshot("/w/ops/scan.wexl", "scan")] });
    const entries = requestPaletteEntries(toDiscovery({ collections: [shop, other] }));
    expect(entries.map((e) => [e.id, e.label, e.subLabel, e.detail])).toEqual([
      ["request-wexl-%2Fw%2Fshop%2Forders.wexl", "orders", "shop", "/w/shop"],
      ["request-wexl-%2Fw%2Fshop%2Fx.wexl", "Refunds", "shop", "/w/shop"],
      ["request-wexl-%2Fw%2Fops%2Fscan.wexl", "scan", "ops", "/w/ops/"],
    ]);
  });

  it.each([
    ["FILE_ERROR: /w/a.wexl not found", true],
    ["file_error: entity NotFound (os error 2)", true],
    ["FILE_ERROR: permission denied", false],
    ["not found", false],
  ])("%s means a missing file: %s", (message, missing) => {
    expect(requestFileMissing(message)).toBe(missing);
  });
});

const str = (value: string) => ({ type: "string", value });

describe("a table query as a request document", () => {
  const base: TableQueryConfiguration = {
    tableArn: "arn:aws:dynamodb:eu-west-1:1:table/Orders",
    partitionKey: { name: "pk", value: { type: "string", value: "USER#$1" } },
  };

  it("names the key with placeholders beside the filter's own, and doubles every $", () => {
    const document = queryToDocument("orders", {
      ...base,
      profileName: "dev",
      sortKey: { operation: "between", value: { type: "number", value: "1" }, value2: { type: "number", value: "9" } },
      filter: {
        expression: "#wexl_pk = :wexl_pk AND price > :p",
        expressionAttributeNames: { "#wexl_pk": "owner" },
        expressionAttributeValues: { ":wexl_pk": { type: "string", value: "${me}" }, ":p": { type: "number", value: "5" } },
      },
      limit: 25,
      scanIndexForward: false,
    });
    expect(document).toMatchObject({ version: "1.0", name: "orders" });
    const fields = (document.operations as Array<{ kind: string; fields: Record<string, unknown> }>)[0]!;
    expect(fields.kind).toBe("dynamodb.query");
    expect(Object.keys(fields.fields)).toEqual([
      "name",
      "tableArn",
      "keyConditionExpression",
      "expressionAttributeNames",
      "expressionAttributeValues",
      "profileName",
      "filterExpression",
      "scanIndexForward",
      "limit",
    ]);
    expect(fields.fields.keyConditionExpression).toEqual(str("#wexl_pk_2 = :wexl_pk_2 AND #wexl_sk BETWEEN :wexl_sk AND :wexl_sk_end"));
    expect(fields.fields.expressionAttributeNames).toEqual({
      type: "map",
      value: { "#wexl_pk": str("owner"), "#wexl_pk_2": str("pk"), "#wexl_sk": str("sk") },
    });
    expect(fields.fields.expressionAttributeValues).toEqual({
      type: "map",
      value: {
        ":wexl_pk": str("$${me}"),
        ":p": { type: "decimal", value: "5" },
        ":wexl_pk_2": str("USER#$$1"),
        ":wexl_sk": { type: "decimal", value: "1" },
        ":wexl_sk_end": { type: "decimal", value: "9" },
      },
    });
    expect(fields.fields.limit).toEqual({ type: "integer", value: "25" });
    expect(fields.fields.scanIndexForward).toEqual({ type: "bool", value: false });
  });

  it.each([
    ["begins_with", "#wexl_pk = :wexl_pk AND begins_with(#wexl_sk, :wexl_sk)"],
    ["greater_than_equals", "#wexl_pk = :wexl_pk AND #wexl_sk >= :wexl_sk"],
    ["less_than", "#wexl_pk = :wexl_pk AND #wexl_sk < :wexl_sk"],
  ] as const)("writes the %s condition", (operation, expression) => {
    const document = queryToDocument("q", { ...base, sortKey: { name: "created", operation, value: { type: "string", value: "2024" } } });
    const fields = (document.operations as Array<{ fields: Record<string, unknown> }>)[0]!.fields;
    expect(fields.keyConditionExpression).toEqual(str(expression));
  });

  it.each([
    [{ sortKey: { operation: "between", value: { type: "string", value: "a" } } }, "Enter an end value for the Between condition."],
    [{ partitionKey: { name: "pk", value: { type: "boolean", value: "yes" } } }, "Enter true or false for the filter value."],
    [{ partitionKey: { name: "pk", value: { type: "binary", value: "no base64!" } } }, "Enter a valid base64 value for the binary key or filter."],
    [{ partitionKey: { name: "pk", value: { type: "list", value: "[]" } } }, "Unsupported table query value type: list"],
    [{ maxItems: 2 ** 53 }, "maxItems must be a safe integer."],
    [{ limit: 1.5 }, "limit must be a safe integer."],
  ])("refuses %j", (change, message) => {
    expect(() => queryToDocument("q", { ...base, ...(change as Partial<TableQueryConfiguration>) })).toThrow(message);
  });

  it("reads binary values from base64 and booleans from their words", () => {
    const document = queryToDocument("q", {
      ...base,
      partitionKey: { name: "pk", value: { type: "binary", value: "AQID" } },
      sortKey: { operation: "equals", value: { type: "boolean", value: "true" } },
    });
    const values = (document.operations as Array<{ fields: Record<string, { value: Record<string, unknown> }> }>)[0]!.fields
      .expressionAttributeValues!.value;
    expect(values).toEqual({ ":wexl_pk": { type: "binary", value: [1, 2, 3] }, ":wexl_sk": { type: "bool", value: true } });
  });
});
