// How many of a row's leading controls fit beside its fixed trailing part.

export interface RowMeasure {
  // Widths of the controls that may move into the overflow menu, in order.
  widths: readonly number[];
  // The space between two neighbours in the row.
  gap: number;
  // The width of the button that opens the overflow menu.
  menuWidth: number;
  // The width left for the controls and that button.
  available: number;
}

// The number of leading controls the row shows: all of them when they fit
// without the menu button, else as many as fit before it. The rest go into
// the menu, so they are hidden from the end.
export function fittingCount({ widths, gap, menuWidth, available }: RowMeasure): number {
  let total = 0;
  for (const [index, width] of widths.entries()) total += width + (index > 0 ? gap : 0);
  if (total <= available) return widths.length;
  let used = menuWidth;
  let count = 0;
  for (const width of widths) {
    if (used + width + gap > available) break;
    used += width + gap;
    count += 1;
  }
  return count;
}
