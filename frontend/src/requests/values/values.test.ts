import { describe, expect, it } from "vitest";

import { aliasEditorText, aliasRows, missingTokens, parseAliasEditorText, referencedTokens } from "./aliases";
import { decodeBase64 } from "./base64";
import { decimalKey, floatText, integerTextError } from "./numbers";
import { DISTINCT_SET_MESSAGE, EMPTY_SET_MESSAGE, setError } from "./sets";
import { parseLosslessJson, readTagged, taggedJsonText } from "./taggedJson";
import { applyCompletion, blankTemplates, completionAt, isReferenceBody, isWholeTemplate, matchingSuggestions, templateSpans } from "./templates";
import type { SetValue, WexlValue } from "./types";
import { buildVariableCatalog, completionsFor, SECRET_DISPLAY } from "./variableCatalog";

const s = (value: string): WexlValue => ({ type: "string", value });

describe("tagged JSON", () => {
  const read = (text: string) => readTagged(parseLosslessJson(text), "v");
  it.each([
    ['{"type":"string","value":"a"}', { type: "string", value: "a" }],
    ['{"type":"integer","value":"-9223372036854775808"}', { type: "integer", value: "-9223372036854775808" }],
    ['{"type":"decimal","value":"12345678901234567890.123456789"}', { type: "decimal", value: "12345678901234567890.123456789" }],
    ['{"type":"float","value":1.5}', { type: "float", value: 1.5 }],
    ['{"type":"bool","value":true}', { type: "bool", value: true }],
    ['{"type":"null"}', { type: "null" }],
    ['{"type":"binary","value":[0,255]}', { type: "binary", value: [0, 255] }],
    ['{"type":"numberSet","value":["1","2.5e3"]}', { type: "numberSet", value: ["1", "2.5e3"] }],
    ['{"type":"binarySet","value":[[1],[2]]}', { type: "binarySet", value: [[1], [2]] }],
    [
      '{"type":"nativeMap","value":{"a":{"type":"list","value":[{"type":"integer","value":"1"}]}}}',
      { type: "nativeMap", value: { a: { type: "list", value: [{ type: "integer", value: "1" }] } } },
    ],
  ])("reads %s", (text, expected) => {
    expect(read(text)).toEqual(expected);
  });

  it.each([
    ['{"type":"integer","value":"9223372036854775808"}', "v: Use a signed 64-bit integer."],
    ['{"type":"integer","value":1}', "v: This value requires a string payload."],
    ['{"type":"integer","value":"1.0"}', "v: Enter a whole number as text."],
    ['{"type":"decimal","value":"1e"}', "v: Enter an exact decimal number."],
    ['{"type":"float","value":"1"}', "v: Use a finite number."],
    ['{"type":"binary","value":[256]}', "v: Use an array of bytes from 0 to 255."],
    ['{"type":"binary","value":[1.5]}', "v: Use an array of bytes from 0 to 255."],
    ['{"type":"numberSet","value":["x"]}', "v: Use an array of valid string payloads."],
    ['{"type":"string","value":"a","extra":1}', "v: Use a valid tagged WEXL value."],
    ['{"type":"null","value":null}', "v: Use a valid tagged WEXL value."],
    ['"text"', "v: Use a valid tagged WEXL value."],
    ['{"type":"uuid","value":"x"}', "v: Unknown WEXL type: uuid."],
    ['{"type":"list","value":[{"type":"string","value":"a"},{"type":"bool","value":1}]}', "v[1]: Use a valid tagged WEXL value."],
    ['{"type":"map","value":{"k":{"type":"integer","value":"x"}}}', "v.k: Enter a whole number as text."],
  ])("refuses %s", (text, message) => {
    expect(() => read(text)).toThrow(message);
  });

  it("bounds nesting at 100 levels", () => {
    const nest = (depth: number): string => (depth === 1 ? '{"type":"null"}' : `{"type":"list","value":[${nest(depth - 1)}]}`);
    expect(() => read(nest(100))).not.toThrow();
    expect(() => read(nest(101))).toThrow("Values may be nested at most 100 levels.");
  });

  it("writes floats and exact texts back unchanged", () => {
    const value: WexlValue = { type: "map", value: { d: { type: "decimal", value: "0.10" }, f: { type: "float", value: 0.1 } } };
    expect(taggedJsonText(value)).toBe('{"type":"map","value":{"d":{"type":"decimal","value":"0.10"},"f":{"type":"float","value":0.1}}}');
    expect(read(taggedJsonText(value))).toEqual(value);
  });
});

describe("number texts", () => {
  it.each([
    ["9223372036854775807", undefined],
    ["-9223372036854775808", undefined],
    ["9223372036854775808", "Use a signed 64-bit integer."],
    ["-9223372036854775809", "Use a signed 64-bit integer."],
    ["1.0", "Enter a whole number."],
    ["", "Enter a whole number."],
    ["+12", undefined],
  ])("integer %s", (text, error) => expect(integerTextError(text)).toBe(error));

  it.each([
    ["1.5", { value: 1.5 }],
    [".5e2", { value: 50 }],
    ["1e999", { error: "Enter a finite number." }],
    ["Infinity", { error: "Enter a finite number." }],
    ["0x10", { error: "Enter a finite number." }],
  ])("float %s", (text, result) => expect(floatText(text)).toEqual(result));

  it.each([
    ["1", "1.0"],
    ["1", "10e-1"],
    ["-0", "0.000"],
    ["12345678901234567890123456789", "1.2345678901234567890123456789e28"],
    ["+.5", "5E-1"],
  ])("%s and %s are one number", (a, b) => expect(decimalKey(a)).toBe(decimalKey(b)));

  it("keeps distinct numbers apart beyond double precision", () => {
    expect(decimalKey("9007199254740993")).not.toBe(decimalKey("9007199254740992"));
    expect(decimalKey("-1")).not.toBe(decimalKey("1"));
  });
});

describe("sets", () => {
  it.each<[SetValue, string | undefined]>([
    [{ type: "numberSet", value: [] }, EMPTY_SET_MESSAGE],
    [{ type: "numberSet", value: ["1", "1.0"] }, DISTINCT_SET_MESSAGE],
    [{ type: "numberSet", value: ["1", "1"] }, DISTINCT_SET_MESSAGE],
    [{ type: "numberSet", value: ["1", "1.5"] }, undefined],
    [{ type: "numberSet", value: ["9007199254740993", "9007199254740992"] }, undefined],
    [{ type: "stringSet", value: ["1", "1.0"] }, undefined],
    [{ type: "stringSet", value: ["a", "a"] }, DISTINCT_SET_MESSAGE],
    [{ type: "binarySet", value: [[1, 2], [1, 2]] }, DISTINCT_SET_MESSAGE],
    [{ type: "binarySet", value: [[1, 2], [1]] }, undefined],
  ])("%j", (set, error) => expect(setError(set)).toBe(error));
});

describe("base64", () => {
  it.each([
    ["AAEC", [0, 1, 2]],
    ["/w==", [255]],
    ["", []],
    ["AAE", undefined],
    ["AB==", undefined], // stray bits: decodes, but encodes back as AA==
    ["A-_w", undefined],
  ])("%s", (text, bytes) => expect(decodeBase64(text)).toEqual(bytes));
});

describe("templates", () => {
  it("finds spans, skipping escapes, an open span running to the end", () => {
    expect(templateSpans("$${a} ${b} ${c").map((sp) => [sp.bodyStart, sp.bodyEnd, sp.closed])).toEqual([
      [8, 9, true],
      [13, 14, false],
    ]);
    expect(blankTemplates("#a = ${x.y} AND $$ :b")).toBe("#a =   AND $ :b");
  });

  it.each([
    ["a.b[0].c", true],
    ["cast(a.b, 'integer')", true],
    ["cast(a, 'date')", false],
    ["1abc", false],
    ["a[x]", false],
  ])("reference body %s", (body, ok) => expect(isReferenceBody(body)).toBe(ok));

  it.each([
    ["${names}", true],
    ["${a}${b}", false],
    [" ${a}", false],
    ["${a", false],
  ])("whole template %s", (text, whole) => expect(isWholeTemplate(text)).toBe(whole));

  it.each([
    ["${cus", 5, "${customerId}"],
    ["${cus} tail", 5, "${customerId} tail"],
    ["${cast(cus", 10, "${cast(customerId"],
    ["${cus.name", 5, "${customerId.name"],
  ])("completing %s at %i gives %s", (text, cursor, expected) => {
    const context = completionAt(text, cursor);
    expect(context?.prefix).toBe("cus");
    expect(applyCompletion(text, context!, "customerId").text).toBe(expected);
  });

  it("offers no completion outside a root", () => {
    expect(completionAt("plain cus", 9)).toBeUndefined();
    expect(completionAt("${a.bc", 6)).toBeUndefined();
    expect(completionAt("${a} x", 6)).toBeUndefined();
  });

  it("filters suggestions only when the text holds no template", () => {
    const suggestions = [{ value: "arn:1", label: "orders (dev)", description: "arn:1", keywords: ["prod"] }, { value: "x", label: "users" }];
    expect(matchingSuggestions("ORD", suggestions).map((x) => x.value)).toEqual(["arn:1"]);
    expect(matchingSuggestions("prod", suggestions).map((x) => x.value)).toEqual(["arn:1"]);
    expect(matchingSuggestions("${ord", suggestions)).toEqual([]);
  });
});

describe("placeholder aliases", () => {
  const fields = {
    filterExpression: s("#a = :b AND #c <> :d AND x = ${v.:e} AND t = '10:30'"),
    expressionAttributeNames: { type: "map", value: { "#a": s("alpha"), "#unused": s("u") } } as WexlValue,
  };

  it("scans names and values outside templates and after no word character", () => {
    expect(referencedTokens(fields)).toEqual({ names: ["#a", "#c"], values: [":b", ":d"] });
    expect(missingTokens(fields, "names")).toEqual(["#c"]);
    expect(missingTokens(fields, "values")).toEqual([":b", ":d"]);
    expect(aliasRows(fields, "names").map((r) => [r.token, r.referenced, r.defined])).toEqual([
      ["#a", true, true],
      ["#c", true, false],
      ["#unused", false, true],
    ]);
  });

  it("counts nothing missing for a whole-map reference", () => {
    expect(missingTokens({ ...fields, expressionAttributeNames: s("${names}") }, "names")).toEqual([]);
  });

  it.each([
    ['{"#n": 5}', "names", "#n: Name aliases must be strings."],
    ['{"n": "x"}', "names", "Alias keys must start with # followed by letters, numbers, or underscores."],
    ['{":v": {"type":"integer","value":"x"}}', "values", ":v: Enter a whole number as text."],
    ["[1]", "values", "Enter a JSON alias object or a whole-map ${...} reference."],
    ["{", "values", "Enter a JSON alias object or a whole-map ${...} reference."],
  ] as const)("refuses %s", (text, kind, error) => {
    expect(parseAliasEditorText(text, kind, undefined)).toEqual({ error });
  });

  it("round trips the editor text exactly, keeping a native map native", () => {
    const current: WexlValue = {
      type: "nativeMap",
      value: { ":s": s("x"), ":n": { type: "decimal", value: "1.50" }, ":big": { type: "integer", value: "9223372036854775807" } },
    };
    const text = aliasEditorText(current);
    expect(text).toContain('":s": "x"');
    expect(parseAliasEditorText(text, "values", current)).toEqual({ value: current });
    expect(parseAliasEditorText("  ", "values", current)).toEqual({ value: undefined });
    expect(parseAliasEditorText("${valueAliases}", "values", current)).toEqual({ value: s("${valueAliases}") });
    expect(aliasEditorText(s("${valueAliases}"))).toBe("${valueAliases}");
  });
});

describe("variable catalogue", () => {
  const catalog = buildVariableCatalog({
    requestVariables: [{ name: "customerId" }, { name: " dup " }, { name: "dup" }, { name: "" }],
    globalEnvironment: {
      name: "shared",
      variables: [
        { key: "region", value: "us-east-1" },
        { key: "token", value: "s3cr3t", secret: true },
        { key: "customerId", value: "g" },
        { key: "off", value: "x", enabled: false },
      ],
    },
    collectionEnvironment: { name: "dev", variables: [{ key: "region", value: "eu-west-1" }, { key: "region", value: "eu-west-2" }] },
    runtimeResults: [{ name: "customer", value: { id: 1 }, sourceName: "load" }, { name: "customerId", value: 5, sourceName: "calc" }],
  });
  const entry = (name: string, sourceKind: string, value?: unknown) =>
    catalog.entries.find((e) => e.name === name && e.sourceKind === sourceKind && (value === undefined || e.value === value))!;

  it("ranks runtime, request, collection, global; the later entry of a source wins", () => {
    expect(catalog.activeValues.get("region")).toBe("eu-west-2");
    expect(entry("region", "globalEnvironment").state).toBe("shadowed");
    expect(entry("region", "collectionEnvironment", "eu-west-1").state).toBe("shadowed");
    expect(entry("region", "globalEnvironment").shadowedBy.map((e) => e.value)).toEqual(["eu-west-2", "eu-west-1"]);
    expect(entry("customerId", "runtimeResult").state).toBe("active");
    expect(entry("off", "globalEnvironment").state).toBe("inactive");
    expect(catalog.entries.some((e) => e.name === "")).toBe(false);
  });

  it("names collisions and hides secrets", () => {
    expect(Object.fromEntries(catalog.collisions.map((c) => [c.name, c.kind]))).toEqual({
      dup: "duplicateRequestDraft",
      customerId: "runtimeStaticCollision",
      region: "shadowed",
    });
    expect(entry("token", "globalEnvironment").displayValue).toBe(SECRET_DISPLAY);
    expect(entry("customer", "runtimeResult").valueType).toBe("object");
  });

  it("completes active names by prefix, case-insensitive, in order", () => {
    expect(completionsFor(catalog, "CUS").map((e) => [e.name, e.sourceKind])).toEqual([
      ["customer", "runtimeResult"],
      ["customerId", "runtimeResult"],
    ]);
  });
});
