import { describe, expect, it } from "vitest";

import { fittingCount } from "./overflow";

describe("fittingCount", () => {
  // Three controls of 50, 60 and 70 with gaps of 4: 188 in all.
  const widths = [50, 60, 70];
  it.each([
    [188, 3], // all fit exactly: no menu button
    [187, 2], // one short: the menu (30) follows 50 + 4 + 60 + 4
    [148, 2],
    [147, 1],
    [84, 1],
    [83, 0],
    [0, 0],
  ])("in %i shows %i", (available, count) => expect(fittingCount({ widths, gap: 4, menuWidth: 30, available })).toBe(count));

  it("shows everything of an empty row and nothing hidden when nothing is measured", () => {
    expect(fittingCount({ widths: [], gap: 4, menuWidth: 30, available: 0 })).toBe(0);
    expect(fittingCount({ widths: [0, 0, 0], gap: 0, menuWidth: 0, available: 0 })).toBe(3);
  });
});
