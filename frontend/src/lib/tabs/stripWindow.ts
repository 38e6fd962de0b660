// Which run of neighbouring tabs the strip shows when not all of them fit.

export interface StripWindow {
  // The number of open tabs.
  count: number;
  // How many of them fit side by side.
  fit: number;
  // The tab that must be shown (the focused one, else the active one), or -1.
  anchor: number;
  // The first tab shown before this change.
  start: number;
}

// The index of the first tab shown: the run moves as little as it can from
// where it was so that it holds the anchor, and never runs past either end.
export function stripStart({ count, fit, anchor, start }: StripWindow): number {
  const shown = Math.max(1, Math.min(fit, count));
  let first = Math.min(Math.max(0, start), count - shown);
  if (anchor >= 0 && anchor < first) first = anchor;
  if (anchor >= first + shown) first = anchor - shown + 1;
  return Math.max(0, first);
}
