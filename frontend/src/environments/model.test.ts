import { describe, expect, it } from "vitest";

import {
  dialogTitle,
  effectiveVariables,
  mergeIncoming,
  parseBulkText,
  sameEnvironments,
  selectionLabel,
  shownValue,
  type AppEnvironment,
  type AppEnvVarState,
} from "./model";

const v = (name: string, value: string, enabled = true, isSecret = false): AppEnvVarState => ({ name, value, enabled, isSecret });
const env = (name: string, ...variables: AppEnvVarState[]): AppEnvironment => ({ name, variables });

describe("effective variables", () => {
  it.each([
    ["collection wins on equal names", env("g", v("A", "1"), v("B", "2")), env("c", v("B", "3")), { A: "1", B: "3" }],
    ["a disabled collection variable leaves the global one", env("g", v("A", "1")), env("c", v("A", "2", false), v("B", "3")), { A: "1", B: "3" }],
    ["unnamed and disabled variables never count", env("g", v("", "x"), v("C", "4", false)), null, {}],
    ["no selection gives nothing", null, null, {}],
  ])("%s", (_case, global, collection, expected) => {
    expect(effectiveVariables(global, collection)).toEqual(expected);
  });
});

describe("bulk text", () => {
  it.each([
    ["A=1\nB = 2\n# c", [v("A", "1"), v("B", "2"), v("# c", "")]],
    ["TOKEN: a=b", [v("TOKEN", "a=b")]],
    ["URL=http://x:1", [v("URL", "http://x:1")]],
    ["FLAG", [v("FLAG", "")]],
    ["\n  \n=orphan\n :x\r\nK=v\r\n", [v("K", "v")]],
  ])("%j", (text, expected) => {
    expect(parseBulkText(text)).toEqual(expected);
  });
});

describe("masked values and labels", () => {
  it("hides a secret until revealed, never a plain value", () => {
    const secret = v("TOKEN", "hunter2", true, true);
    expect(shownValue(secret, false)).not.toContain("hunter2");
    expect(shownValue(secret, true)).toBe("hunter2");
    expect(shownValue(v("A", "1"), false)).toBe("1");
  });

  it.each([
    [null, "None"],
    ["dev", "Development"],
    ["gone", "Invalid Environment"],
  ])("selection %s reads %s", (key, label) => {
    expect(selectionLabel(key, { dev: env("Development") })).toBe(label);
  });

  it.each([
    [{ kind: "global" } as const, "Configure Global Environments"],
    [{ kind: "collection", path: null, folderName: null } as const, "Configure Collection Environments"],
    [{ kind: "collection", path: "/w/orders/", folderName: null } as const, "Configure Collection (orders) Environments"],
    [{ kind: "collection", path: "/w/orders", folderName: "Orders" } as const, "Configure Collection (Orders) Environments"],
  ])("dialog title for %j", (scope, title) => {
    expect(dialogTitle(scope)).toBe(title);
  });
});

describe("the dialog's working copy", () => {
  it("takes outside changes except where the user is editing", () => {
    const working = { a: env("a", v("X", "edited")), b: env("b"), local: env("local") };
    const incoming = { a: env("a", v("X", "disk")), b: env("b", v("Y", "disk")), c: env("c") };
    const merged = mergeIncoming(working, incoming, new Set(["a", "local"]));
    expect(merged).toEqual({ a: working.a, b: incoming.b, c: incoming.c, local: working.local });
  });

  it("compares maps key by key as JSON", () => {
    expect(sameEnvironments({ a: env("a", v("X", "1")) }, { a: env("a", v("X", "1")) })).toBe(true);
    expect(sameEnvironments({ a: env("a", v("X", "1")) }, { a: env("a", v("X", "2")) })).toBe(false);
    expect(sameEnvironments({ a: env("a") }, { b: env("a") })).toBe(false);
  });
});
