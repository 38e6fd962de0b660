import { keyOf, type TableSchema } from "../../lib/ipc/types/tables";
import { wildcardForm, typedIndexes } from "./path";

export interface Suggestion {
  label: string;
  value: string;
  searchWords: string[];
}

// Learned paths in the order received, then the key names of the table and
// of each index; the chosen key's names are left out in the query form.
export function suggestionSources(
  learned: readonly string[],
  schema: TableSchema | null,
  chosenIndex?: string,
): string[] {
  const keys: string[] = [];
  if (schema) {
    keys.push(schema.pk.name);
    if (schema.sk) keys.push(schema.sk.name);
    for (const index of schema.indexes ?? []) {
      keys.push(index.pk.name);
      if (index.sk) keys.push(index.sk.name);
    }
  }
  const excluded = new Set<string>();
  if (schema && chosenIndex !== undefined) {
    const key = keyOf(schema, chosenIndex);
    excluded.add(key.pk.name);
    if (key.sk) excluded.add(key.sk.name);
  }
  const seen = new Set<string>();
  const out: string[] = [];
  for (const path of [...learned, ...keys]) {
    if (path === "" || seen.has(path) || excluded.has(path)) continue;
    seen.add(path);
    out.push(path);
  }
  return out;
}

function concrete(source: string, typedWildcard: string, indexes: readonly string[]): string {
  const fill = wildcardForm(source).startsWith(typedWildcard) ? indexes : [];
  let next = 0;
  return source.replace(/\[\]/g, () => `[${fill[next++] ?? "0"}]`);
}

// Cut points of a path: every "." or "[" that follows a character.
function properPrefixes(path: string): string[] {
  const out: string[] = [];
  for (let i = 1; i < path.length; i += 1) {
    const char = path[i];
    if (char === "." || char === "[") out.push(path.slice(0, i));
  }
  return out;
}

// The suggestions for one row's typed text, in the order they are offered.
export function suggestionsFor(sources: readonly string[], typedText: string): Suggestion[] {
  const typed = typedText.trim();
  const typedWildcard = wildcardForm(typed);
  const indexes = typedIndexes(typed);
  const byLabel = new Map<string, Suggestion>();
  const entries: Suggestion[] = [];
  for (const source of sources) {
    const label = source.includes("[]") ? concrete(source, typedWildcard, indexes) : source;
    let entry = byLabel.get(label);
    if (!entry) {
      entry = { label, value: label, searchWords: [] };
      byLabel.set(label, entry);
      entries.push(entry);
    }
    const words = [source, wildcardForm(source)];
    for (const cut of [".", "["]) if (typed.startsWith(label + cut)) words.push(label + cut);
    for (const word of words) if (!entry.searchWords.includes(word)) entry.searchWords.push(word);
  }

  // A path that another extends comes before the first of its extensions;
  // everything else keeps the source order.
  const rank = new Map<Suggestion, number>();
  entries.forEach((entry, position) => rank.set(entry, position));
  entries.forEach((entry, position) => {
    for (const prefix of properPrefixes(entry.label)) {
      const parent = byLabel.get(prefix);
      if (parent && (rank.get(parent) ?? 0) > position) rank.set(parent, position);
    }
  });
  const ordered = entries
    .map((entry, position) => ({ entry, position, rank: rank.get(entry) ?? position }))
    .sort((a, b) => a.rank - b.rank || a.entry.label.length - b.entry.label.length || a.position - b.position)
    .map((item) => item.entry);

  const needle = typed.toLowerCase();
  if (needle === "") return ordered;
  return ordered.filter(
    (entry) =>
      entry.label.toLowerCase().includes(needle) ||
      entry.value.toLowerCase().includes(needle) ||
      entry.searchWords.some((word) => word.toLowerCase().includes(needle)),
  );
}
