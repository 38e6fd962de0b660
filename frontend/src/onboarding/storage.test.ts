import { describe, expect, it } from "vitest";

import { readOnboardingState, readProfileRegions, writeOnboardingState, writeProfileRegions } from "./storage";

function memory(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

describe("onboarding storage", () => {
  it.each([
    [null, { autoOpen: true, lastDatabase: null, noteDismissed: false }],
    ["not json", { autoOpen: true, lastDatabase: null, noteDismissed: false }],
    ["[false]", { autoOpen: true, lastDatabase: null, noteDismissed: false }],
    ['{"autoOpen":0,"lastDatabase":"mysql","noteDismissed":"true"}', { autoOpen: true, lastDatabase: null, noteDismissed: false }],
    ['{"autoOpen":false,"lastDatabase":"athena","noteDismissed":true}', { autoOpen: false, lastDatabase: "athena", noteDismissed: true }],
  ])("reads %s", (text, state) => {
    expect(readOnboardingState(memory(text === null ? {} : { "corvabel:onboarding": text }))).toEqual(state);
  });

  it("merges writes and ignores a storage that throws", () => {
    const store = memory({ "corvabel:onboarding": '{"lastDatabase":"dsql","extra":1}' });
    writeOnboardingState({ autoOpen: false }, store);
    expect(JSON.parse(store.data.get("corvabel:onboarding")!)).toEqual({ autoOpen: false, lastDatabase: "dsql", noteDismissed: false });
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("full"); } };
    expect(() => writeOnboardingState({ autoOpen: false }, broken)).not.toThrow();
  });

  it("keeps regions per profile and uses only lists of strings", () => {
    const store = memory({ "corvabel:profileRegions": '{"a":["us-east-1"],"b":[1],"c":"eu-west-1"}' });
    expect(readProfileRegions("a", store)).toEqual(["us-east-1"]);
    expect(readProfileRegions("b", store)).toBeNull();
    expect(readProfileRegions("c", store)).toBeNull();
    writeProfileRegions("b", ["eu-west-1", "eu-west-2"], store);
    expect(readProfileRegions("a", store)).toEqual(["us-east-1"]);
    expect(readProfileRegions("b", store)).toEqual(["eu-west-1", "eu-west-2"]);
  });
});
