// Which rows of a long list are drawn: those in view and 8 more on each side,
// plus the pinned ones wherever they are; the rest are stood in for by
// spacers of the rows' usual height, so the list scrolls as if all were there.

export const PROFILE_ROW_PX = 36;
export const EXTRA_ROWS = 8;

export interface Segment {
  kind: "rows" | "gap";
  from: number;
  to: number;
}

export function visibleSegments(count: number, scrollTop: number, viewport: number, pinned: ReadonlySet<number>): Segment[] {
  const first = Math.max(0, Math.floor(scrollTop / PROFILE_ROW_PX) - EXTRA_ROWS);
  const last = Math.min(count, Math.ceil((scrollTop + viewport) / PROFILE_ROW_PX) + EXTRA_ROWS);
  const drawn = (i: number) => (i >= first && i < last) || pinned.has(i);
  const out: Segment[] = [];
  let i = 0;
  while (i < count) {
    const start = i;
    const on = drawn(i);
    while (i < count && drawn(i) === on) i++;
    out.push({ kind: on ? "rows" : "gap", from: start, to: i });
  }
  return out;
}
