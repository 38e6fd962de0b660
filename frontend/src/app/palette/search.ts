import { Index } from "flexsearch";

import { PALETTE_GROUP_HEADINGS, type PaletteGroup, type PaletteItem } from "../../lib/area/palette";

// The palette's search: a forward-prefix full-text index over label,
// sub-label and secondary text, then a fuzzy pass of the query against label
// and sub-label. Names come from AWS and the query from the user: both are
// only compared as text, never turned into a pattern.

// The areas build the items; the search's callers take their types from here.
export type { PaletteGroup, PaletteItem } from "../../lib/area/palette";

export const EMPTY_QUERY_LIMIT = 200;
export const INDEX_MATCH_LIMIT = 100;

export interface PaletteIndex {
  search(query: string): PaletteItem[];
}

export function buildPaletteIndex(items: readonly PaletteItem[]): PaletteIndex {
  const index = new Index({ tokenize: "forward" });
  items.forEach((item, position) => {
    index.add(position, [item.label, item.subLabel ?? "", item.secondaryInfo ?? ""].join(" "));
  });
  return {
    search(query: string): PaletteItem[] {
      if (query.trim() === "") return items.slice(0, EMPTY_QUERY_LIMIT);
      const hits = index.search(query, { limit: INDEX_MATCH_LIMIT }) as number[];
      const found = hits.map((position) => items[position]).filter((item): item is PaletteItem => item !== undefined);
      return fuzzyOrder(found, query);
    },
  };
}

// True when the characters of `needle` appear in `haystack` in order.
function isSubsequence(needle: string, haystack: string): boolean {
  let at = 0;
  for (const ch of haystack) {
    if (at < needle.length && ch === needle[at]) at++;
  }
  return at === needle.length;
}

function paletteFuzzyScore(item: PaletteItem, words: string[]): number {
  const label = item.label.toLowerCase();
  const text = `${label} ${(item.subLabel ?? "").toLowerCase()}`;
  let score = 0;
  for (const word of words) {
    if (label.startsWith(word)) score += 3;
    else if (label.includes(word)) score += 2;
    else if (text.includes(word)) score += 1;
    else if (!isSubsequence(word, text)) return -1;
  }
  return score;
}

export function queryWords(query: string): string[] {
  return query.toLowerCase().split(/\s+/).filter((word) => word !== "");
}

// Keeps the index matches the fuzzy pass accepts, best first, stable.
export function fuzzyOrder(items: readonly PaletteItem[], query: string): PaletteItem[] {
  const words = queryWords(query);
  return items
    .map((item, position) => ({ item, position, score: paletteFuzzyScore(item, words) }))
    .filter((entry) => entry.score >= 0)
    .sort((a, b) => b.score - a.score || a.position - b.position)
    .map((entry) => entry.item);
}

export interface PaletteGroupResult {
  group: PaletteGroup;
  heading: string;
  count: number;
  items: PaletteItem[];
}

// Groups in the order they first appear among the results.
export function groupResults(results: readonly PaletteItem[]): PaletteGroupResult[] {
  const groups = new Map<PaletteGroup, PaletteGroupResult>();
  for (const item of results) {
    let entry = groups.get(item.group);
    if (!entry) {
      entry = { group: item.group, heading: PALETTE_GROUP_HEADINGS[item.group], count: 0, items: [] };
      groups.set(item.group, entry);
    }
    entry.items.push(item);
    entry.count++;
  }
  return [...groups.values()];
}

export interface LabelSegment {
  text: string;
  match: boolean;
}

// Splits a label into plain and emphasised runs for the query's words.
export function highlightSegments(label: string, query: string): LabelSegment[] {
  const words = queryWords(query);
  const lower = label.toLowerCase();
  const marked = new Array<boolean>(label.length).fill(false);
  for (const word of words) {
    let from = lower.indexOf(word);
    while (from !== -1) {
      for (let i = from; i < from + word.length; i++) marked[i] = true;
      from = lower.indexOf(word, from + word.length);
    }
  }
  const segments: LabelSegment[] = [];
  for (let i = 0; i < label.length; i++) {
    const match = marked[i] === true;
    const last = segments[segments.length - 1];
    if (last && last.match === match) last.text += label[i];
    else segments.push({ text: label[i] as string, match });
  }
  return segments;
}
