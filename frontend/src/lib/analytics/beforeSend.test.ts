import { describe, expect, it } from "vitest";

import { matchesPattern, routePatternOf } from "./routePatterns";
import { beforeSend } from "./beforeSend";

describe("route patterns", () => {
  it.each([
    ["/", "/"],
    ["/tabs/profiles/dev/tables/arn%3Aaws%3At", "/tabs/profiles/:profile/tables/:tableArn"],
    ["/DSQL/abc/", "/dsql/:tabId"],
    ["/dsql/", "/*"],
    ["/dsql/a/b", "/*"],
    ["/Onboarding/Regions/", "/onboarding/regions"],
    ["/nowhere", "/*"],
  ])("%s matches %s", (path, pattern) => {
    expect(routePatternOf(path)).toBe(pattern);
  });

  it("needs a non-empty segment for a parameter", () => {
    expect(matchesPattern("/athena/:tableId", "/athena//")).toBe(false);
  });
});

describe("the before-send hook", () => {
  it.each<[string, unknown, unknown]>([
    ["$current_url", "corvabel://localhost/dsql/dsql-c1-console-1234abcd?x=1#top", "corvabel://localhost/dsql/:tabId"],
    ["$current_url", "https://example.com", "https://example.com/"],
    ["$current_url", "https://example.com/secret/path", "https://example.com/*"],
    ["$pathname", "/Onboarding/Regions/", "/onboarding/regions"],
    ["$pathname", "/tabs/query/dynamo-snapshot/s1", "/tabs/query/:sourceType/:sourceId"],
    ["$pathname", "/unknown/place", "/*"],
    ["step", "plain words", "plain words"],
    ["step", "/dsql/abc", "/dsql/abc"],
    ["count", 3, 3],
    ["links", ["corvabel://localhost/athena/t?q", "word"], ["corvabel://localhost/athena/:tableId", "word"]],
    ["nested", { $prev_pathname: "/dsql/x", ref: "http://h:1/requests/a/b" }, { $prev_pathname: "/dsql/:tabId", ref: "http://h:1/requests/:folder/:requestName" }],
  ])("%s: %j", (key, value, expected) => {
    const out = beforeSend({ event: "e", properties: { [key]: value } });
    expect(out.properties).toEqual({ [key]: expected });
  });

  it("rewrites URL-like keys, $set and $set_once, and leaves the rest of the event", () => {
    const out = beforeSend({
      event: "$pageview",
      uuid: "u1",
      properties: { "corvabel://localhost/dsql/x?y": 1 },
      $set: { $initial_current_url: "corvabel://localhost/athena/a" },
      $set_once: { $initial_pathname: "/athena/a" },
    });
    expect(out).toEqual({
      event: "$pageview",
      uuid: "u1",
      properties: { "corvabel://localhost/dsql/:tabId": 1 },
      $set: { $initial_current_url: "corvabel://localhost/athena/:tableId" },
      $set_once: { $initial_pathname: "/athena/:tableId" },
    });
    expect(beforeSend(null)).toBeNull();
  });
});
