import { expect, it } from "vitest";

import { visibleSegments } from "./profileWindow";

it.each([
  ["the top of a long list: the rows in view and 8 more", 1000, 0, 360, [], [["rows", 0, 18], ["gap", 18, 1000]]],
  ["scrolled: 8 rows either side of the view", 1000, 3600, 360, [], [["gap", 0, 92], ["rows", 92, 118], ["gap", 118, 1000]]],
  ["the picked and signing-in rows far away stay drawn", 1000, 0, 360, [500, 999], [["rows", 0, 18], ["gap", 18, 500], ["rows", 500, 501], ["gap", 501, 999], ["rows", 999, 1000]]],
  ["a short list: every row", 5, 0, 360, [], [["rows", 0, 5]]],
  ["no rows", 0, 0, 360, [], []],
])("%s", (_, count, scrollTop, viewport, pinned, segments) => {
  expect(visibleSegments(count as number, scrollTop as number, viewport as number, new Set(pinned as number[])).map((s) => [s.kind, s.from, s.to])).toEqual(segments);
});
