import { describe, expect, it } from "vitest";

import { readChoices, routeOnboarding, stepUrl, withProfile, type Choices, type KnownProfile } from "./steps";

const profiles: KnownProfile[] = [
  { name: "prod", endpointUrl: null },
  { name: "local", endpointUrl: "http://localhost:8000" },
];

describe("step routing", () => {
  it.each([
    ["/onboarding/regions", "", "database", "/onboarding"],
    ["/onboarding/nowhere", "?db=dsql", "database", null],
    ["/onboarding/discovery", "?db=dsql&profile=local&regions=us-east-1", "profile", "/onboarding/profile?db=dsql&profile=local&regions=us-east-1"],
    ["/onboarding/discovery", "?db=dynamodb&profile=local&regions=us-east-1", "discovery", null],
    ["/onboarding/regions", "?db=athena&profile=gone", "profile", "/onboarding/profile?db=athena&profile=gone"],
    ["/onboarding/discovery", "?db=athena&profile=prod", "regions", "/onboarding/regions?db=athena&profile=prod"],
    ["/onboarding/profile", "?db=athena&profile=prod&regions=eu-west-1", "profile", null],
    ["/onboarding/discovery", "?db=athena&profile=prod&regions=eu-west-1&tab=dsql", "discovery", null],
    ["/onboarding/discovery", "?db=nosql&profile=prod&regions=eu-west-1", "database", "/onboarding?profile=prod&regions=eu-west-1"],
  ])("%s%s shows the %s step", (path, search, step, redirect) => {
    const routed = routeOnboarding(path, search, profiles);
    expect(routed.step).toBe(step);
    expect(routed.redirect).toBe(redirect);
  });
});

describe("step URLs and choices", () => {
  it.each([
    ["", { db: null, profile: null, regions: [], tab: null }],
    ["?regions=us-east-1,,eu-west-1", { db: null, profile: null, regions: ["us-east-1", "eu-west-1"], tab: null }],
    ["?db=dsql&profile=&tab=other", { db: "dsql", profile: null, regions: [], tab: null }],
    ["?tab=athena&profile=a%20b%26c&db=athena", { db: "athena", profile: "a b&c", regions: [], tab: "athena" }],
  ])("reads %j", (search, choices) => {
    expect(readChoices(search)).toEqual(choices);
  });

  it("writes the set choices in a fixed order with query encoding, or the bare path", () => {
    const choices: Choices = { tab: "dsql", regions: ["us-east-1", "eu-west-1"], profile: "team a/b", db: "dsql" };
    expect(stepUrl("discovery", choices)).toBe("/onboarding/discovery?db=dsql&profile=team+a%2Fb&regions=us-east-1%2Ceu-west-1&tab=dsql");
    expect(readChoices(stepUrl("discovery", choices).split("?")[1]!)).toEqual(choices);
    expect(stepUrl("database", { db: null, profile: null, regions: [], tab: null })).toBe("/onboarding");
  });

  it("keeps only the database when another profile is chosen", () => {
    const choices: Choices = { db: "dynamodb", profile: "a", regions: ["us-east-1"], tab: "dynamodb" };
    expect(withProfile(choices, "a")).toBe(choices);
    expect(withProfile(choices, "b")).toEqual({ db: "dynamodb", profile: "b", regions: [], tab: null });
  });
});
