import { isLosslessNumber, isSafeNumber, LosslessNumber } from "lossless-json";

// JSON whose objects keep their members in the order of the text. A plain
// object lists integer-like keys first whatever order they came in, so an
// object read here carries its keys' order under KEY_ORDER when that order
// differs from the object's own; writing follows it. The property is an
// enumerable symbol: spreads and rests carry it along with the members, and
// the members it names that are gone are skipped, new ones go last.

export const KEY_ORDER: unique symbol = Symbol("key order");

type Ordered = { [KEY_ORDER]?: readonly string[] };

export function orderedKeys(object: object): string[] {
  const own = Object.keys(object);
  const order = (object as Ordered)[KEY_ORDER];
  if (!order) return own;
  const present = new Set(own);
  const out = order.filter((key) => present.delete(key));
  for (const key of own) if (present.has(key)) out.push(key);
  return out;
}

export function orderedEntries<T>(object: Record<string, T>): [string, T][] {
  return orderedKeys(object).map((key) => [key, object[key]!]);
}

function sameOrder(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((key, i) => key === b[i]);
}

// Gives the object the key order `keys` (its own keys, each once).
export function withKeyOrder<T extends object>(object: T, keys: readonly string[]): T {
  const target = object as T & Ordered;
  if (sameOrder(Object.keys(object), keys)) delete target[KEY_ORDER];
  else target[KEY_ORDER] = [...keys];
  return object;
}

export function fromOrderedEntries<T>(entries: readonly (readonly [string, T])[]): Record<string, T> {
  const out: Record<string, T> = {};
  for (const [key, value] of entries) out[key] = value;
  return withKeyOrder(out, [...new Set(entries.map(([key]) => key))]);
}

// ---- reading ----

class Reader {
  at = 0;
  constructor(private readonly text: string) {}

  fail(): never {
    throw new SyntaxError(`Unexpected JSON at position ${this.at}`);
  }

  space(): void {
    const t = this.text;
    while (this.at < t.length) {
      const c = t.charCodeAt(this.at);
      if (c === 32 || c === 10 || c === 13 || c === 9) this.at++;
      else break;
    }
  }

  value(): unknown {
    this.space();
    const t = this.text;
    const c = t[this.at];
    if (c === "{") return this.object();
    if (c === "[") return this.array();
    if (c === '"') return this.string();
    if (t.startsWith("true", this.at)) return (this.at += 4), true;
    if (t.startsWith("false", this.at)) return (this.at += 5), false;
    if (t.startsWith("null", this.at)) return (this.at += 4), null;
    return this.number();
  }

  object(): Record<string, unknown> {
    this.at++;
    const out: Record<string, unknown> = {};
    const keys: string[] = [];
    this.space();
    if (this.text[this.at] === "}") {
      this.at++;
      return out;
    }
    for (;;) {
      this.space();
      if (this.text[this.at] !== '"') this.fail();
      const key = this.string();
      this.space();
      if (this.text[this.at] !== ":") this.fail();
      this.at++;
      const value = this.value();
      // A repeated name keeps its first place and its last value.
      if (!Object.hasOwn(out, key)) keys.push(key);
      Object.defineProperty(out, key, { value, writable: true, enumerable: true, configurable: true });
      this.space();
      const c = this.text[this.at++];
      if (c === "}") break;
      if (c !== ",") this.fail();
    }
    return withKeyOrder(out, keys);
  }

  array(): unknown[] {
    this.at++;
    const out: unknown[] = [];
    this.space();
    if (this.text[this.at] === "]") {
      this.at++;
      return out;
    }
    for (;;) {
      out.push(this.value());
      this.space();
      const c = this.text[this.at++];
      if (c === "]") break;
      if (c !== ",") this.fail();
    }
    return out;
  }

  string(): string {
    const t = this.text;
    const start = this.at;
    let end = start + 1;
    let escaped = false;
    for (;;) {
      if (end >= t.length) this.fail();
      const c = t.charCodeAt(end);
      if (c === 34) break;
      if (c === 92) {
        escaped = true;
        end += 2;
      } else end++;
    }
    this.at = end + 1;
    return escaped ? (JSON.parse(t.slice(start, end + 1)) as string) : t.slice(start + 1, end);
  }

  number(): number | LosslessNumber {
    const match = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/.exec(this.text.slice(this.at, this.at + 400));
    if (!match) this.fail();
    this.at += match[0].length;
    return isSafeNumber(match[0]) ? Number(match[0]) : new LosslessNumber(match[0]);
  }
}

// Reads as `parseJson` does (numbers a double holds exactly as numbers, the
// rest as LosslessNumber), keeping every object's key order.
export function parseOrderedJson(text: string): unknown {
  const reader = new Reader(text);
  const value = reader.value();
  reader.space();
  if (reader.at !== text.length) reader.fail();
  return value;
}

// ---- writing ----

function write(value: unknown, out: string[]): boolean {
  if (value === null) out.push("null");
  else if (typeof value === "string") out.push(JSON.stringify(value));
  else if (typeof value === "number") out.push(Number.isFinite(value) ? String(value) : "null");
  else if (typeof value === "boolean") out.push(value ? "true" : "false");
  else if (typeof value === "bigint") out.push(value.toString());
  else if (isLosslessNumber(value)) out.push(value.toString());
  else if (Array.isArray(value)) {
    out.push("[");
    value.forEach((element, i) => {
      if (i > 0) out.push(",");
      if (!write(element, out)) out.push("null");
    });
    out.push("]");
  } else if (typeof value === "object") {
    const json = (value as { toJSON?: () => unknown }).toJSON;
    if (typeof json === "function") return write(json.call(value), out);
    out.push("{");
    let first = true;
    for (const key of orderedKeys(value)) {
      const member = (value as Record<string, unknown>)[key];
      if (member === undefined || typeof member === "function" || typeof member === "symbol") continue;
      if (!first) out.push(",");
      first = false;
      out.push(JSON.stringify(key), ":");
      write(member, out);
    }
    out.push("}");
  } else return false;
  return true;
}

// Writes as `stringifyJson` does, objects in their kept key order.
export function stringifyOrderedJson(value: unknown): string {
  const out: string[] = [];
  return write(value, out) ? out.join("") : "null";
}
