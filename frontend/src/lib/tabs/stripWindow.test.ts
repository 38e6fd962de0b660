import { describe, expect, it } from "vitest";

import { stripStart } from "./stripWindow";

describe("stripStart", () => {
  it.each([
    // count, fit, anchor, start → first shown
    [12, 12, 11, 0, 0], // everything fits
    [12, 5, 2, 0, 0], // the anchor is already shown
    [12, 5, 7, 0, 3], // moves right just enough to show the anchor at the end
    [12, 5, 1, 6, 1], // moves left to the anchor
    [12, 5, 11, 9, 7], // never past the last tab
    [12, 5, -1, 4, 4], // no anchor: stays
    [4, 5, 3, 2, 0], // tabs closed: the run starts at the first again
    [3, 0, 2, 0, 2], // at least one tab is shown, the anchor
  ])("%i tabs, %i fitting, anchor %i from %i → %i", (count, fit, anchor, start, first) => {
    expect(stripStart({ count, fit, anchor, start })).toBe(first);
  });
});
