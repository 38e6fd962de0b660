// Text rules both dialects share: quoting, literal syntax, calendar checks.
import type { FilterOperator } from "./types";

export function quoteIdentifier(name: string): string {
  return `"${name.replaceAll('"', '""')}"`;
}

export function quoteText(text: string): string {
  return `'${text.replaceAll("'", "''")}'`;
}

// Backslash before every backslash, "%" and "_", so the text matches itself.
export function escapeLike(text: string): string {
  return text.replace(/[\\%_]/g, (ch) => `\\${ch}`);
}

const NUMBER = /^[+-]?(?:\d+(?:\.\d+)?|\.\d+)(?:[eE][+-]?\d+)?$/;

export function isNumberText(text: string): boolean {
  return NUMBER.test(text) && Number.isFinite(Number(text));
}

export function isDateText(text: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1) return false;
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1]!;
  return day <= days;
}

const TIME = /^([01]\d|2[0-3]):[0-5]\d(?::[0-5]\d(?:\.\d{1,6})?)?$/;
const ZONE = /(?:Z|[+-](?:[01]\d|2[0-3])(?::?[0-5]\d)?)$/;

// hh:mm[:ss[.ffffff]], with a zone suffix only when allowZone.
export function isTimeText(text: string, allowZone = false): boolean {
  if (TIME.test(text)) return true;
  if (!allowZone) return false;
  const zone = ZONE.exec(text);
  return zone !== null && zone.index > 0 && TIME.test(text.slice(0, zone.index));
}

// Said after a refused value, the written form it must take (nothing when
// the type has no fixed form).
export function expectedForm(form: string | undefined): string {
  return form ? ` Expected form: ${form}.` : "";
}

// YYYY-MM-DD, optionally a blank or "T" and a time.
export function isTimestampText(text: string, allowZone: boolean): boolean {
  if (isDateText(text)) return true;
  const m = /^(\d{4}-\d{2}-\d{2})[ T](.+)$/.exec(text);
  return m !== null && isDateText(m[1]!) && isTimeText(m[2]!, allowZone);
}

// The quoted token that starts at text[start] (its quote, ' or "): its text,
// a doubled quote standing for one, and the index after its closing quote;
// undefined when it never closes.
export function readQuoted(text: string, start: number): { value: string; end: number } | undefined {
  const quote = text[start]!;
  let value = "";
  let j = start + 1;
  while (j < text.length) {
    if (text[j] === quote) {
      if (text[j + 1] !== quote) return { value, end: j + 1 };
      value += quote;
      j += 2;
    } else {
      value += text[j];
      j += 1;
    }
  }
  return undefined;
}

// A LIKE pattern that one of the text operators writes: a leading and/or an
// unescaped trailing "%", no other unescaped "%" or "_"; undefined for any
// other pattern. A backslash escapes the next character when escape is set.
export function plainLike(pattern: string, negated: boolean, escape = true): { operator: FilterOperator; value: string } | undefined {
  const chars: { ch: string; special: boolean }[] = [];
  for (let i = 0; i < pattern.length; i += 1) {
    const ch = pattern[i]!;
    if (escape && ch === "\\") {
      const next = pattern[i + 1];
      if (next === undefined) return undefined;
      chars.push({ ch: next, special: false });
      i += 1;
    } else chars.push({ ch, special: ch === "%" || ch === "_" });
  }
  const leading = chars[0]?.special === true && chars[0].ch === "%";
  const last = chars[chars.length - 1];
  const trailing = chars.length > (leading ? 1 : 0) && last?.special === true && last.ch === "%";
  const inner = chars.slice(leading ? 1 : 0, trailing ? chars.length - 1 : chars.length);
  if ((!leading && !trailing) || inner.some((c) => c.special)) return undefined;
  const value = inner.map((c) => c.ch).join("");
  if (leading && trailing) return { operator: negated ? "not_contains_text" : "contains_text", value };
  if (negated) return undefined;
  return { operator: leading ? "ends_with" : "starts_with", value };
}
