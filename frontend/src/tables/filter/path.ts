// Attribute paths as users type them: names separated by ".", "[n]" for a
// list element and "[]" for any list element (a hint learned from earlier
// pages, never sent as it stands).

export type PathElement = { kind: "name"; name: string } | { kind: "index"; index: string } | { kind: "wildcard" };

export interface ParsedPath {
  elements: PathElement[];
  // False when parsing stopped before the end of the text.
  complete: boolean;
}

const DIGITS = /^\d+$/;

export function parsePath(text: string): ParsedPath {
  const elements: PathElement[] = [];
  let at = 0;
  while (at < text.length) {
    const char = text[at];
    if (char === "[") {
      const close = text.indexOf("]", at + 1);
      if (close < 0) {
        const digits = /^\d+/.exec(text.slice(at + 1));
        if (digits) elements.push({ kind: "index", index: digits[0] });
        return { elements, complete: false };
      }
      const inside = text.slice(at + 1, close);
      if (inside === "") elements.push({ kind: "wildcard" });
      else if (DIGITS.test(inside)) elements.push({ kind: "index", index: inside });
      else return { elements, complete: false };
      at = close + 1;
      continue;
    }
    if (char === ".") {
      at += 1;
      continue;
    }
    let end = at;
    while (end < text.length && text[end] !== "." && text[end] !== "[") end += 1;
    elements.push({ kind: "name", name: text.slice(at, end) });
    at = end;
  }
  return { elements, complete: true };
}

export function writePath(elements: readonly PathElement[]): string {
  let out = "";
  elements.forEach((element, position) => {
    if (element.kind === "name") out += position === 0 ? element.name : `.${element.name}`;
    else if (element.kind === "index") out += `[${element.index}]`;
    else out += "[]";
  });
  return out;
}

// A path is canonical when it parses whole, starts with a name and writes
// back to exactly the trimmed text (so "a..b", "a." and "a[0]b" are not). Only canonical paths are
// turned into placeholders; anything else stays the user's own text.
export function canonicalPath(text: string): PathElement[] | null {
  const trimmed = text.trim();
  const parsed = parsePath(trimmed);
  const first = parsed.elements[0];
  if (!parsed.complete || first?.kind !== "name") return null;
  return writePath(parsed.elements) === trimmed ? parsed.elements : null;
}

export function hasWildcard(text: string): boolean {
  return text.includes("[]");
}

// Every list index written as "[]"; an index still being typed ("a[3")
// becomes an open "[" so that the result is a prefix of a wildcard path.
export function wildcardForm(text: string): string {
  return text.replace(/\[\d+\]/g, "[]").replace(/\[\d+$/, "[");
}

// The list indexes of a typed path, in order, including one still open.
export function typedIndexes(text: string): string[] {
  return Array.from(text.matchAll(/\[(\d+)(?:\]|$)/g), (match) => match[1] ?? "0");
}
