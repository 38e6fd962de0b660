import type { SqlCatalog, SqlCatalogTable } from "../../lib/sql";
import type { DsqlTableRef } from "../store/tabStore";
import type { DsqlTextRange } from "../../lib/ipc/types/dsql";

// Which table a console's text is about: the one under the cursor (for the
// Schema panel) and the tables of the statement that would run (whose
// columns the editor completes).

export type TableRef = DsqlTableRef;

// A dotted name of the script: its parts (quoted parts unquoted, plain ones
// lower-cased) and where it stands, in UTF-16 offsets.
export interface ScriptName {
  parts: string[];
  start: number;
  end: number;
}

const IDENT_START = /[A-Za-z_]/;
const IDENT_PART = /[A-Za-z0-9_$]/;
const AFTER = new Set(["from", "join", "update", "into", "table"]);
export const MAX_STATEMENT_TABLES = 8;

// The end of the quoted identifier opening at `at` (just past its closing
// quote), or -1 when it is never closed; a doubled quote stands for one.
function quotedEnd(text: string, at: number): number {
  for (let i = at + 1; i < text.length; i += 1) {
    if (text[i] !== '"') continue;
    if (text[i + 1] === '"') i += 1;
    else return i + 1;
  }
  return -1;
}

// One part at `at`: its text and end, or null when none starts there.
function partAt(text: string, at: number): { value: string; end: number } | null {
  if (text[at] === '"') {
    const end = quotedEnd(text, at);
    if (end < 0 || end - at < 3) return null;
    return { value: text.slice(at + 1, end - 1).replaceAll('""', '"'), end };
  }
  if (!IDENT_START.test(text[at] ?? "")) return null;
  let end = at + 1;
  while (end < text.length && IDENT_PART.test(text[end]!)) end += 1;
  return { value: text.slice(at, end).toLowerCase(), end };
}

// The end of what is not SQL text at `at`: a string literal, a comment or a
// dollar-quoted body (their words are no names); `at` itself when none opens there.
function skipQuoted(text: string, at: number): number {
  const c = text[at];
  if (c === "'") {
    for (let i = at + 1; i < text.length; i += 1) {
      if (text[i] !== "'") continue;
      if (text[i + 1] === "'") i += 1;
      else return i + 1;
    }
    return text.length;
  }
  if (c === "-" && text[at + 1] === "-") {
    const end = text.indexOf("\n", at);
    return end < 0 ? text.length : end;
  }
  if (c === "/" && text[at + 1] === "*") {
    const end = text.indexOf("*/", at + 2);
    return end < 0 ? text.length : end + 2;
  }
  if (c === "$") {
    const tag = /^\$(?:[A-Za-z_][A-Za-z0-9_]*)?\$/.exec(text.slice(at, at + 66));
    if (tag) {
      const end = text.indexOf(tag[0], at + tag[0].length);
      return end < 0 ? text.length : end + tag[0].length;
    }
  }
  return at;
}

// Every dotted name of `text` in order.
export function scriptNames(text: string): ScriptName[] {
  const names: ScriptName[] = [];
  let i = 0;
  while (i < text.length) {
    const skipped = skipQuoted(text, i);
    if (skipped !== i) {
      i = skipped;
      continue;
    }
    // A plain part cannot start inside a word (the "1" of "t1" is no name start).
    const inWord = i > 0 && IDENT_PART.test(text[i - 1]!) && text[i] !== '"';
    const first = inWord ? null : partAt(text, i);
    if (!first) {
      i += 1;
      continue;
    }
    const parts = [first.value];
    let end = first.end;
    while (text[end] === ".") {
      const next = partAt(text, end + 1);
      if (!next) break;
      parts.push(next.value);
      end = next.end;
    }
    names.push({ parts, start: i, end });
    i = end;
  }
  return names;
}

// The relation a name stands for: with two or more parts the last two name
// the schema and table; one part is a table name, "public"'s first.
export function resolveName(parts: readonly string[], relations: readonly TableRef[]): TableRef | null {
  if (parts.length >= 2) {
    const schema = parts[parts.length - 2]!;
    const table = parts[parts.length - 1]!;
    return relations.find((r) => r.schema === schema && r.table === table) ?? null;
  }
  const named = relations.filter((r) => r.table === parts[0]);
  return named.find((r) => r.schema === "public") ?? named[0] ?? null;
}

function unresolved(parts: readonly string[]): TableRef {
  return { schema: parts.length >= 2 ? parts[parts.length - 2]! : "public", table: parts[parts.length - 1]! };
}

// The names that follow FROM, JOIN, UPDATE, INTO or TABLE inside `range`.
function namesAfterKeywords(names: readonly ScriptName[], range: DsqlTextRange | null): ScriptName[] {
  const inside = range ? names.filter((n) => n.start >= range.start && n.end <= range.end) : names;
  const out: ScriptName[] = [];
  for (let k = 0; k + 1 < inside.length; k += 1) {
    const word = inside[k]!;
    if (word.parts.length === 1 && AFTER.has(word.parts[0]!)) out.push(inside[k + 1]!);
  }
  return out;
}

// The table under the cursor: the name the cursor is in (at or before its
// end) when it resolves; else the first resolvable table named after FROM,
// JOIN, UPDATE, INTO or TABLE in the first statement that would run (the
// whole script without one). With no catalogue yet, that first name as written.
export function tableUnderCursor(
  script: string,
  cursor: number,
  firstStatement: DsqlTextRange | null,
  relations: readonly TableRef[],
): TableRef | null {
  const names = scriptNames(script);
  for (const name of names) {
    if (name.start > cursor) break;
    if (cursor <= name.end) {
      const hit = resolveName(name.parts, relations);
      if (hit) return hit;
      break;
    }
  }
  const candidates = namesAfterKeywords(names, firstStatement);
  if (relations.length === 0) return candidates[0] ? unresolved(candidates[0].parts) : null;
  for (const name of candidates) {
    const hit = resolveName(name.parts, relations);
    if (hit) return hit;
  }
  return null;
}

const sameTable = (a: TableRef, b: TableRef) => a.schema === b.schema && a.table === b.table;

// The tables of the first statement that would run: the distinct resolvable
// names after those keywords, at most 8, the table under the cursor first
// when it is not among them.
export function statementTables(
  script: string,
  firstStatement: DsqlTextRange | null,
  relations: readonly TableRef[],
  underCursor: TableRef | null,
): TableRef[] {
  const out: TableRef[] = [];
  for (const name of namesAfterKeywords(scriptNames(script), firstStatement)) {
    const hit = resolveName(name.parts, relations);
    if (hit && !out.some((t) => sameTable(t, hit))) out.push(hit);
  }
  if (underCursor && !out.some((t) => sameTable(t, underCursor))) out.unshift(underCursor);
  return out.slice(0, MAX_STATEMENT_TABLES);
}

// The relations of a catalogue as `load_dsql_catalog` answers it
// ({tables: [{schema, name, ...}]}); anything else holds none.
export function catalogRelations(catalog: unknown): TableRef[] {
  const tables = (catalog as { tables?: unknown } | null | undefined)?.tables;
  if (!Array.isArray(tables)) return [];
  const out: TableRef[] = [];
  for (const entry of tables) {
    const { schema, name } = (entry ?? {}) as { schema?: unknown; name?: unknown };
    if (typeof schema === "string" && typeof name === "string") out.push({ schema, table: name });
  }
  return out;
}

// The editor's completion catalogue: every relation by schema, with the
// columns of those described so far (by "<schema>\u0000<table>").
export function editorCatalog(
  relations: readonly TableRef[],
  columns: ReadonlyMap<string, readonly { name: string; typeName: string }[]> = new Map(),
): SqlCatalog {
  const schemas = new Map<string, SqlCatalogTable[]>();
  for (const { schema, table } of relations) {
    const tables = schemas.get(schema) ?? [];
    const described = columns.get(`${schema}\u0000${table}`) ?? [];
    tables.push({ name: table, columns: described.map((c) => ({ name: c.name, dataType: c.typeName })) });
    schemas.set(schema, tables);
  }
  return { schemas: [...schemas].map(([name, tables]) => ({ name, tables })) };
}
