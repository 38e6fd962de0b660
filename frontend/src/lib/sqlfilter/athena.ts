// The Athena (Trino) rules: inline literals, LIKE with an explicit escape.
import { combineNodes, NodeIds, selectText, whereText } from "./tree";
import { escapeLike, expectedForm, isDateText, isNumberText, isTimeText, plainLike, quoteIdentifier, quoteText, readQuoted } from "./text";
import type { BuildResult, ConditionNode, FilterNode, FilterOperator, FilterParams, ParseResult } from "./types";
import { BOOLEAN_OPERATORS, operatorLabel, ORDERED_OPERATORS } from "./types";

export type AthenaValueType = "number" | "date" | "timestamp" | "boolean" | "array" | "string" | "unknown";

const TEXTUAL: FilterOperator[] = [
  "equals",
  "not_equals",
  "in",
  "not_in",
  "is_null",
  "is_not_null",
  "is_distinct_from",
  "is_not_distinct_from",
  "contains_text",
  "not_contains_text",
  "starts_with",
  "ends_with",
  "matches_regex",
  "not_matches_regex",
];

export function athenaOperators(valueType: string): FilterOperator[] {
  switch (valueType) {
    case "number":
    case "date":
    case "timestamp":
      return ORDERED_OPERATORS;
    case "boolean":
      return BOOLEAN_OPERATORS;
    case "array":
      return ["is_null", "is_not_null", "array_contains"];
    default:
      return TEXTUAL;
  }
}

export function athenaValueType(dataType: string): AthenaValueType {
  const t = dataType.trim().toLowerCase();
  if (t === "") return "unknown";
  if (t.includes("array") || t.startsWith("list") || t.endsWith("[]")) return "array";
  if (t.includes("char") || t.includes("string")) return "string";
  if (t.includes("timestamp")) return "timestamp";
  if (t === "date") return "date";
  if (t === "boolean" || t === "bool") return "boolean";
  if (/^(tinyint|smallint|integer|int|bigint|real|double|float|decimal)/.test(t)) return "number";
  return "unknown";
}

// A timestamp as Athena reads it: "T" made a blank, a trailing "Z" dropped.
function timestampLiteral(text: string): string | undefined {
  let value = text.trim().replace("T", " ");
  if (value.endsWith("Z")) value = value.slice(0, -1);
  const m = /^(\d{4}-\d{2}-\d{2}) (.+)$/.exec(value);
  return m && isDateText(m[1]!) && isTimeText(m[2]!) ? value : undefined;
}

// One value of a type as SQL, or undefined when it cannot be written safely.
function literal(valueType: string, raw: string): string | undefined {
  const text = raw.trim();
  switch (valueType) {
    case "number":
      return isNumberText(text) ? text : undefined;
    case "boolean":
      return /^(true|false)$/i.test(text) ? text.toUpperCase() : undefined;
    case "date":
      return isDateText(text) ? `DATE ${quoteText(text)}` : undefined;
    case "timestamp": {
      const value = timestampLiteral(text);
      return value === undefined ? undefined : `TIMESTAMP ${quoteText(value)}`;
    }
    case "array":
      return raw === "" ? undefined : quoteText(raw);
    default:
      return quoteText(raw);
  }
}

const SINGLE_ERRORS: Record<string, string> = {
  number: "Enter a valid number for",
  date: "Enter a valid date for",
  timestamp: "Enter a valid timestamp for",
  boolean: "Enter true or false for",
};
const LIST_ERRORS: Record<string, string> = {
  number: "Enter valid numbers for",
  date: "Enter valid dates for",
  timestamp: "Enter valid timestamps for",
  boolean: "Enter true or false values for",
};

// The written form a date or timestamp value must take, said after its error.
const VALUE_FORMS: Record<string, string> = {
  date: "YYYY-MM-DD",
  timestamp: "YYYY-MM-DD hh:mm[:ss]",
};
const formHint = (type: string) => expectedForm(VALUE_FORMS[type]);

function columnName(c: ConditionNode): string {
  return c.column === "" ? "the selected field" : c.column;
}

export interface ConditionSql {
  sql: string;
  errors: string[];
}

// One condition as Athena SQL, or its errors (then no SQL).
export function athenaConditionSql(c: ConditionNode): ConditionSql {
  const name = columnName(c);
  const col = quoteIdentifier(c.column);
  const type = c.valueType || "unknown";
  const fail = (message: string): ConditionSql => ({ sql: "", errors: [message] });
  if (c.operator === "" || !athenaOperators(type).includes(c.operator)) {
    return fail(`${operatorLabel(c.operator)} is not available for ${name}.`);
  }
  const single = (): string | ConditionSql => {
    const v = literal(type, c.value);
    if (v !== undefined) return v;
    return fail(`${SINGLE_ERRORS[type] ?? "Enter a value for"} ${name}.${formHint(type)}`);
  };
  const like = (pattern: string, negate: boolean): ConditionSql => ({
    sql: `${col} ${negate ? "NOT LIKE" : "LIKE"} ${quoteText(pattern)} ESCAPE '\\'`,
    errors: [],
  });
  const op = c.operator;
  switch (op) {
    case "is_null":
      return { sql: `${col} IS NULL`, errors: [] };
    case "is_not_null":
      return { sql: `${col} IS NOT NULL`, errors: [] };
    case "between":
    case "not_between": {
      if (c.value.trim() === "" || c.value2.trim() === "") return fail(`Enter both bounds for ${name}.`);
      const a = literal(type, c.value);
      const b = literal(type, c.value2);
      if (a === undefined || b === undefined) return fail(`Enter valid bounds for ${name}.${formHint(type)}`);
      return { sql: `${col} ${op === "between" ? "BETWEEN" : "NOT BETWEEN"} ${a} AND ${b}`, errors: [] };
    }
    case "in":
    case "not_in": {
      if (c.values.length === 0 || c.values.some((v) => v.trim() === "")) return fail(`Add at least one value for ${name}.`);
      const items = c.values.map((v) => literal(type, v));
      if (items.some((v) => v === undefined)) return fail(`${LIST_ERRORS[type] ?? "Enter valid values for"} ${name}.${formHint(type)}`);
      return { sql: `${col} ${op === "in" ? "IN" : "NOT IN"} (${items.join(", ")})`, errors: [] };
    }
    case "contains_text":
      return like(`%${escapeLike(c.value)}%`, false);
    case "not_contains_text":
      return like(`%${escapeLike(c.value)}%`, true);
    case "starts_with":
      return like(`${escapeLike(c.value)}%`, false);
    case "ends_with":
      return like(`%${escapeLike(c.value)}`, false);
    case "array_contains":
      if (c.value === "") return fail(`Enter a value for ${name}.`);
      return { sql: `contains(${col}, ${quoteText(c.value)})`, errors: [] };
    default: {
      const v = single();
      if (typeof v !== "string") return v;
      const sql = {
        equals: `${col} = ${v}`,
        not_equals: `${col} <> ${v}`,
        greater_than: `${col} > ${v}`,
        greater_than_or_equals: `${col} >= ${v}`,
        less_than: `${col} < ${v}`,
        less_than_or_equals: `${col} <= ${v}`,
        is_distinct_from: `${col} IS DISTINCT FROM ${v}`,
        is_not_distinct_from: `${col} IS NOT DISTINCT FROM ${v}`,
        matches_regex: `regexp_like(${col}, ${v})`,
        not_matches_regex: `NOT regexp_like(${col}, ${v})`,
      }[op as string];
      return sql === undefined ? fail(`${operatorLabel(op)} is not available for ${name}.`) : { sql, errors: [] };
    }
  }
}

export function athenaWhere(tree: FilterNode | null): BuildResult {
  const errors: string[] = [];
  const sql = whereText(tree, (c) => {
    const result = athenaConditionSql(c);
    errors.push(...result.errors);
    return result.sql;
  });
  return { sql, errors };
}

// The SELECT of a filter over one table; the query runs in the table's
// catalogue and database, so the table's name alone names it.
export function buildAthenaSql(filter: FilterParams, tableName: string): BuildResult {
  const where = athenaWhere(filter.where);
  return { sql: selectText(filter, quoteIdentifier(tableName), where.sql), errors: where.errors };
}

// ---- SQL → filter -------------------------------------------------------

type Token =
  | { t: "kw"; v: string }
  | { t: "op"; v: string }
  | { t: "punct"; v: string }
  | { t: "ident"; v: string; quoted: boolean }
  | { t: "string"; v: string }
  | { t: "number"; v: string };

const KEYWORDS = new Set([
  "AND",
  "OR",
  "NOT",
  "BETWEEN",
  "IN",
  "IS",
  "NULL",
  "DISTINCT",
  "FROM",
  "LIKE",
  "ESCAPE",
  "DATE",
  "TIMESTAMP",
  "TRUE",
  "FALSE",
]);

class Refusal extends Error {}

function tokenize(text: string): Token[] {
  const tokens: Token[] = [];
  let i = 0;
  while (i < text.length) {
    const ch = text[i]!;
    if (/\s/.test(ch)) {
      i += 1;
      continue;
    }
    if (ch === "'" || ch === '"') {
      const quoted = readQuoted(text, i);
      if (!quoted) throw new Refusal("SQL does not match a simple SELECT shape.");
      tokens.push(ch === "'" ? { t: "string", v: quoted.value } : { t: "ident", v: quoted.value, quoted: true });
      i = quoted.end;
      continue;
    }
    const two = text.slice(i, i + 2);
    if ([">=", "<=", "<>", "!="].includes(two)) {
      tokens.push({ t: "op", v: two });
      i += 2;
      continue;
    }
    if ("=<>".includes(ch)) {
      tokens.push({ t: "op", v: ch });
      i += 1;
      continue;
    }
    if ("(),".includes(ch)) {
      tokens.push({ t: "punct", v: ch });
      i += 1;
      continue;
    }
    const prev = tokens[tokens.length - 1];
    const signAllowed = !prev || prev.t === "op" || prev.t === "kw" || (prev.t === "punct" && prev.v !== ")");
    const number = /^(?:[+-])?(?:\d+(?:\.\d+)?|\.\d+)(?:[eE][+-]?\d+)?/.exec(text.slice(i));
    if (number && (signAllowed || !/^[+-]/.test(number[0]))) {
      tokens.push({ t: "number", v: number[0] });
      i += number[0].length;
      continue;
    }
    const word = /^[A-Za-z_][A-Za-z0-9_]*/.exec(text.slice(i));
    if (word) {
      const upper = word[0].toUpperCase();
      tokens.push(KEYWORDS.has(upper) ? { t: "kw", v: upper } : { t: "ident", v: word[0], quoted: false });
      i += word[0].length;
      continue;
    }
    throw new Refusal("SQL does not match a simple SELECT shape.");
  }
  return tokens;
}

const UNSUPPORTED = [
  /\b(join|with|union|except|intersect|qualify|window|limit|offset|having)\b/,
  // DISTINCT of a projection; IS [NOT] DISTINCT FROM is a condition the filter writes itself.
  /(?<!\bis\s+(?:not\s+)?)\bdistinct\b/,
  /\bgroup\s+by\b/,
  /\b(count|sum|avg|min|max|cast)\s*\(/,
  /\w\+|\+\w/,
  /->/,
  /\[\s*['"\d]/,
];

// Split off the clauses of SELECT <projection> FROM <table> [WHERE] [ORDER BY],
// at keywords outside quotes.
function clauses(sql: string): { projection: string; table: string; where?: string; order?: string } | undefined {
  const positions: { word: string; at: number; end: number }[] = [];
  const re = /'(?:[^']|'')*'|"(?:[^"]|"")*"|\b(select|from|where|order\s+by)\b/gi;
  for (let m = re.exec(sql); m; m = re.exec(sql)) {
    if (m[1]) positions.push({ word: m[1].toLowerCase().replace(/\s+/, " "), at: m.index, end: m.index + m[0].length });
  }
  const first = (word: string) => positions.find((p) => p.word === word);
  const select = first("select");
  const from = first("from");
  if (!select || select.at !== 0 || !from) return undefined;
  // FROM also closes IS DISTINCT FROM in the condition; only one SELECT may stand.
  if (positions.filter((p) => p.word === "select").length !== 1) return undefined;
  const where = positions.find((p) => p.word === "where" && p.at > from.at);
  const order = positions.find((p) => p.word === "order by" && p.at > from.at);
  if (positions.filter((p) => p.word === "where").length > 1 || positions.filter((p) => p.word === "order by").length > 1) return undefined;
  if (where && order && order.at < where.at) return undefined;
  const tableEnd = where?.at ?? order?.at ?? sql.length;
  return {
    projection: sql.slice(select.end, from.at).trim(),
    table: sql.slice(from.end, tableEnd).trim(),
    where: where ? sql.slice(where.end, order?.at ?? sql.length).trim() : undefined,
    order: order ? sql.slice(order.end).trim() : undefined,
  };
}

function identifierText(token: Token | undefined): string | undefined {
  return token && token.t === "ident" ? token.v : undefined;
}

export interface AthenaParseContext {
  tableName: string;
  // The table's columns, when known: the value type of a condition without a value.
  columns?: { name: string; dataType: string }[];
}

export function parseAthenaSql(sql: string, context: AthenaParseContext): ParseResult {
  try {
    return { ok: true, filter: parseOrThrow(sql, context) };
  } catch (error) {
    if (error instanceof Refusal) return { ok: false, reason: error.message };
    throw error;
  }
}

function parseOrThrow(input: string, context: AthenaParseContext): FilterParams {
  let sql = input.trim();
  if (sql.endsWith(";")) sql = sql.slice(0, -1).trim();
  if (sql === "") throw new Refusal("SQL is empty.");
  if (sql.includes(";")) throw new Refusal("Multiple SQL statements are not supported.");
  const lower = sql.toLowerCase();
  if (UNSUPPORTED.some((re) => re.test(lower))) throw new Refusal("SQL uses unsupported Athena syntax.");
  const parts = clauses(sql);
  if (!parts) throw new Refusal("SQL does not match a simple SELECT shape.");

  // The table: dot-separated identifiers, the last the tab's table.
  if (/[,\s]/.test(parts.table.replace(/"(?:[^"]|"")*"/g, "x"))) throw new Refusal("SQL does not match a simple SELECT shape.");
  const tableTokens = tokenizeName(parts.table);
  const last = tableTokens[tableTokens.length - 1]!;
  const sameTable = last.quoted ? last.v === context.tableName : last.v.toLowerCase() === context.tableName.toLowerCase();
  if (!sameTable) throw new Refusal("SQL targets a different table.");

  const columns = projection(parts.projection);
  const sort = parts.order === undefined ? null : orderBy(parts.order);
  let where: FilterNode | null = null;
  if (parts.where !== undefined) {
    const parser = new ConditionParser(tokenize(parts.where), context);
    where = parser.parseAll();
  }
  return { columns, where, sort };
}

function tokenizeName(text: string): { v: string; quoted: boolean }[] {
  const parts: { v: string; quoted: boolean }[] = [];
  const re = /\s*(?:"((?:[^"]|"")*)"|([A-Za-z_][A-Za-z0-9_]*))\s*(\.|$)/y;
  let at = 0;
  while (at < text.length) {
    re.lastIndex = at;
    const m = re.exec(text);
    if (!m) throw new Refusal("SQL does not match a simple SELECT shape.");
    parts.push(m[1] !== undefined ? { v: m[1].replaceAll('""', '"'), quoted: true } : { v: m[2]!, quoted: false });
    at = re.lastIndex;
    if (m[3] === "") break;
    if (at >= text.length) throw new Refusal("SQL does not match a simple SELECT shape.");
  }
  if (parts.length === 0) throw new Refusal("SQL does not match a simple SELECT shape.");
  return parts;
}

function projection(text: string): string[] {
  if (text === "*") return [];
  if (text.includes("(") || text.includes(")")) throw new Refusal("Projection cannot be converted to filters.");
  const names: string[] = [];
  for (const item of text.split(/,(?=(?:[^"]*"[^"]*")*[^"]*$)/)) {
    const m = /^\s*(?:"((?:[^"]|"")+)"|([A-Za-z_][A-Za-z0-9_]*))\s*$/.exec(item);
    if (!m) throw new Refusal("Projection cannot be converted to filters.");
    const name = m[1] !== undefined ? m[1].replaceAll('""', '"') : m[2]!;
    if (!names.includes(name)) names.push(name);
  }
  return names;
}

function orderBy(text: string): FilterParams["sort"] {
  const m = /^(?:"((?:[^"]|"")+)"|([A-Za-z_][A-Za-z0-9_]*))(?:\s+(asc|desc))?$/i.exec(text);
  if (!m) throw new Refusal("ORDER BY cannot be converted to filters.");
  const column = m[1] !== undefined ? m[1].replaceAll('""', '"') : m[2]!;
  return { column, direction: m[3]?.toLowerCase() === "desc" ? "desc" : "asc" };
}

interface Value {
  type: string;
  text: string;
}

class ConditionParser {
  private at = 0;
  private ids = new NodeIds();

  constructor(
    private tokens: Token[],
    private context: AthenaParseContext,
  ) {}

  parseAll(): FilterNode {
    const node = this.orList();
    if (this.at !== this.tokens.length) throw new Refusal("SQL does not match a simple SELECT shape.");
    if (node.kind === "condition") return { kind: "group", id: this.ids.next("g"), operator: "and", conditions: [node] };
    return node;
  }

  private peek(offset = 0): Token | undefined {
    return this.tokens[this.at + offset];
  }

  private isKw(word: string, offset = 0): boolean {
    const token = this.peek(offset);
    return token?.t === "kw" && token.v === word;
  }

  private isPunct(ch: string): boolean {
    const token = this.peek();
    return token?.t === "punct" && token.v === ch;
  }

  private expectPunct(ch: string): void {
    if (!this.isPunct(ch)) throw new Refusal("SQL does not match a simple SELECT shape.");
    this.at += 1;
  }

  private expectKw(word: string): void {
    if (!this.isKw(word)) throw new Refusal("SQL does not match a simple SELECT shape.");
    this.at += 1;
  }

  private orList(): FilterNode {
    const nodes = [this.andList()];
    while (this.isKw("OR")) {
      this.at += 1;
      nodes.push(this.andList());
    }
    return combineNodes(nodes, "or", this.ids);
  }

  private andList(): FilterNode {
    const nodes = [this.notPrimary()];
    while (this.isKw("AND")) {
      this.at += 1;
      nodes.push(this.notPrimary());
    }
    return combineNodes(nodes, "and", this.ids);
  }

  private notPrimary(): FilterNode {
    if (this.isKw("NOT")) {
      this.at += 1;
      const fn = this.peek();
      if (fn?.t === "ident" && !fn.quoted && this.peek(1)?.t === "punct" && this.peek(1)?.v === "(") {
        return this.functionCall(true);
      }
      const child = this.notPrimary();
      return { kind: "not", id: this.ids.next("n"), child };
    }
    return this.primary();
  }

  private primary(): FilterNode {
    if (this.isPunct("(")) {
      this.at += 1;
      const node = this.orList();
      this.expectPunct(")");
      return node;
    }
    const token = this.peek();
    if (token?.t === "ident" && !token.quoted && this.peek(1)?.t === "punct" && this.peek(1)?.v === "(") {
      return this.functionCall(false);
    }
    const column = identifierText(token);
    if (column === undefined) throw new Refusal("SQL does not match a simple SELECT shape.");
    this.at += 1;
    return this.predicate(column);
  }

  private functionCall(negated: boolean): FilterNode {
    const name = (this.peek() as { v: string }).v.toLowerCase();
    this.at += 2;
    const column = identifierText(this.peek());
    if (column === undefined) throw new Refusal("SQL does not match a simple SELECT shape.");
    this.at += 1;
    this.expectPunct(",");
    const value = this.value();
    this.expectPunct(")");
    if (name === "regexp_like") {
      return this.condition(column, negated ? "not_matches_regex" : "matches_regex", value.type, { value: value.text });
    }
    if (name === "contains" && !negated) {
      return this.condition(column, "array_contains", value.type, { value: value.text });
    }
    throw new Refusal("SQL uses unsupported Athena syntax.");
  }

  private predicate(column: string): ConditionNode {
    if (this.isKw("IS")) {
      this.at += 1;
      const not = this.isKw("NOT");
      if (not) this.at += 1;
      if (this.isKw("NULL")) {
        this.at += 1;
        return this.condition(column, not ? "is_not_null" : "is_null", this.columnType(column), {});
      }
      this.expectKw("DISTINCT");
      this.expectKw("FROM");
      const value = this.value();
      return this.condition(column, not ? "is_not_distinct_from" : "is_distinct_from", value.type, { value: value.text });
    }
    const not = this.isKw("NOT");
    if (not) this.at += 1;
    if (this.isKw("BETWEEN")) {
      this.at += 1;
      const a = this.value();
      this.expectKw("AND");
      const b = this.value();
      return this.condition(column, not ? "not_between" : "between", a.type, { value: a.text, value2: b.text });
    }
    if (this.isKw("IN")) {
      this.at += 1;
      this.expectPunct("(");
      const values = [this.value()];
      while (this.isPunct(",")) {
        this.at += 1;
        values.push(this.value());
      }
      this.expectPunct(")");
      return this.condition(column, not ? "not_in" : "in", values[0]!.type, { values: values.map((v) => v.text) });
    }
    if (this.isKw("LIKE")) {
      this.at += 1;
      const pattern = this.peek();
      if (pattern?.t !== "string") throw new Refusal("LIKE pattern cannot be converted.");
      this.at += 1;
      let escape = false;
      if (this.isKw("ESCAPE")) {
        this.at += 1;
        const esc = this.peek();
        if (esc?.t !== "string" || esc.v !== "\\") throw new Refusal("LIKE pattern cannot be converted.");
        this.at += 1;
        escape = true;
      }
      const like = plainLike(pattern.v, not, escape);
      if (!like) throw new Refusal("LIKE pattern cannot be converted.");
      return this.condition(column, like.operator, "string", { value: like.value });
    }
    if (not) throw new Refusal("SQL does not match a simple SELECT shape.");
    const op = this.peek();
    if (op?.t !== "op") throw new Refusal("SQL does not match a simple SELECT shape.");
    this.at += 1;
    const operator = ({
      "=": "equals",
      "<>": "not_equals",
      "!=": "not_equals",
      ">": "greater_than",
      ">=": "greater_than_or_equals",
      "<": "less_than",
      "<=": "less_than_or_equals",
    } as const)[op.v]!;
    const value = this.value();
    return this.condition(column, operator, value.type, { value: value.text });
  }

  private value(): Value {
    const token = this.peek();
    if (!token) throw new Refusal("SQL does not match a simple SELECT shape.");
    this.at += 1;
    if (token.t === "kw" && (token.v === "DATE" || token.v === "TIMESTAMP")) {
      const text = this.peek();
      if (text?.t !== "string") throw new Refusal("SQL does not match a simple SELECT shape.");
      this.at += 1;
      return { type: token.v === "DATE" ? "date" : "timestamp", text: text.v };
    }
    if (token.t === "string") return { type: "string", text: token.v };
    if (token.t === "number") return { type: "number", text: token.v };
    if (token.t === "kw" && (token.v === "TRUE" || token.v === "FALSE")) return { type: "boolean", text: token.v.toLowerCase() };
    throw new Refusal("SQL does not match a simple SELECT shape.");
  }

  private columnType(column: string): string {
    const known = this.context.columns?.find((c) => c.name === column);
    return known ? athenaValueType(known.dataType) : "unknown";
  }

  private condition(
    column: string,
    operator: FilterOperator,
    valueType: string,
    fields: { value?: string; value2?: string; values?: string[] },
  ): ConditionNode {
    let type = valueType;
    // A text literal against a known array column is the array's element.
    if (operator === "array_contains" || (type === "string" && this.columnType(column) === "array")) type = "array";
    const node: ConditionNode = {
      kind: "condition",
      id: this.ids.next("c"),
      column,
      operator,
      valueType: type,
      value: fields.value ?? "",
      value2: fields.value2 ?? "",
      values: fields.values ?? [],
    };
    // What cannot be written again (an operator that does not fit the
    // value's type, an invalid literal) is not a filter.
    if (athenaConditionSql(node).errors.length > 0) throw new Refusal(`The condition on ${column} cannot be converted to filters.`);
    return node;
  }
}
