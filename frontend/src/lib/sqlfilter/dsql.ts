// The DSQL (PostgreSQL) rules: values as numbered parameters for the table
// view's reads, or as inline literals for the SQL shown in SQL mode.
import { combineNodes, NodeIds, selectText, whereText } from "./tree";
import { escapeLike, expectedForm, isDateText, isNumberText, isTimeText, isTimestampText, plainLike, quoteIdentifier, quoteText, readQuoted } from "./text";
import type { ConditionNode, FilterNode, FilterOperator, FilterParams, GroupNode, ParseResult } from "./types";
import { BOOLEAN_OPERATORS, operatorLabel, ORDERED_OPERATORS } from "./types";

export type DsqlValueType =
  | "number"
  | "date"
  | "time"
  | "timestamp"
  | "timestamptz"
  | "other"
  | "string"
  | "unknown"
  | "boolean"
  | "uuid"
  | "json"
  | "jsonb";


export function dsqlOperators(valueType: string): FilterOperator[] {
  switch (valueType) {
    case "number":
    case "date":
    case "time":
    case "timestamp":
    case "timestamptz":
    case "other":
      return ORDERED_OPERATORS;
    case "boolean":
      return BOOLEAN_OPERATORS;
    case "uuid":
      return ["equals", "not_equals", "in", "not_in", "is_null", "is_not_null", "is_distinct_from", "is_not_distinct_from"];
    case "json":
    case "jsonb":
      return ["json_contains", "json_has_key", "json_path_equals", "equals", "not_equals", "is_null", "is_not_null"];
    default:
      return [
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
        "like",
        "not_like",
        "ilike",
        "not_ilike",
        "matches_regex",
        "not_matches_regex",
        "greater_than",
        "greater_than_or_equals",
        "less_than",
        "less_than_or_equals",
        "between",
        "not_between",
      ];
  }
}

export function normalizeDsqlType(typeName: string): string {
  return typeName
    .toLowerCase()
    .replace(/^pg_catalog\./, "")
    .replaceAll('"', "")
    .replace(/\([^)]*\)/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

const STRING_TYPES = new Set(["text", "varchar", "character varying", "char", "character", "bpchar", "name", "citext"]);
const NUMBER_TYPES = new Set([
  "smallint",
  "integer",
  "int",
  "int2",
  "int4",
  "int8",
  "bigint",
  "smallserial",
  "serial",
  "bigserial",
  "serial2",
  "serial4",
  "serial8",
  "numeric",
  "decimal",
  "real",
  "float",
  "float4",
  "float8",
  "double precision",
]);

// From the base type when given, else the type name.
export function dsqlValueType(typeName: string, baseType?: string | null): DsqlValueType {
  const t = normalizeDsqlType(baseType && baseType.trim() !== "" ? baseType : typeName);
  if (t === "") return "unknown";
  if (t.endsWith("[]") || t.startsWith("_")) return "other";
  if (STRING_TYPES.has(t)) return "string";
  if (NUMBER_TYPES.has(t)) return "number";
  if (t === "boolean" || t === "bool") return "boolean";
  if (t === "uuid" || t === "json" || t === "jsonb" || t === "date") return t;
  if (["time", "time without time zone", "time with time zone", "timetz"].includes(t)) return "time";
  if (t === "timestamp" || t === "timestamp without time zone") return "timestamp";
  if (t === "timestamp with time zone" || t === "timestamptz") return "timestamptz";
  return "other";
}

const INFINITY = /^[+-]?infinity$/i;

function isJsonText(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// Whether a (trimmed, present) value is valid for its type.
function validValue(valueType: string, text: string): boolean {
  switch (valueType) {
    case "number":
      return isNumberText(text) || /^[+-]?(nan|infinity)$/i.test(text);
    case "boolean":
      return /^(true|false)$/i.test(text);
    case "uuid":
      return /^\{?[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}\}?$/i.test(text) && /^\{.*\}$|^[^{}]*$/.test(text);
    case "json":
    case "jsonb":
      return isJsonText(text);
    case "date":
      return isDateText(text) || INFINITY.test(text);
    case "time":
      return isTimeText(text);
    case "timestamp":
      return isTimestampText(text, false) || INFINITY.test(text);
    case "timestamptz":
      return isTimestampText(text, true) || INFINITY.test(text);
    default:
      return true;
  }
}

const FREE_TYPES = new Set(["string", "other", "unknown"]);

const SINGLE_ERRORS: Record<string, string> = {
  number: "Enter a valid number for",
  boolean: "Enter true or false for",
  date: "Enter a valid date for",
  uuid: "Enter a valid UUID for",
  json: "Enter valid JSON for",
  jsonb: "Enter valid JSON for",
  time: "Enter a valid time for",
  timestamp: "Enter a valid timestamp for",
  timestamptz: "Enter a valid timestamp for",
};
const LIST_ERRORS: Record<string, string> = {
  number: "Enter valid numbers for",
  boolean: "Enter true or false values for",
  date: "Enter valid dates for",
  uuid: "Enter valid UUIDs for",
  json: "Enter valid JSON values for",
  jsonb: "Enter valid JSON values for",
  time: "Enter valid times for",
  timestamp: "Enter valid timestamps for",
  timestamptz: "Enter valid timestamps for",
};

// The written form a date or time value must take, said after its error.
const VALUE_FORMS: Record<string, string> = {
  date: "YYYY-MM-DD",
  time: "hh:mm[:ss]",
  timestamp: "YYYY-MM-DD[ hh:mm[:ss]]",
  timestamptz: "YYYY-MM-DD[ hh:mm[:ss][+hh:mm]]",
};
const formHint = (type: string) => expectedForm(VALUE_FORMS[type]);

type ValueKind = "number" | "boolean" | "json" | "text";

// Where a value goes: a parameter "$n" or an inline literal.
export interface Placement {
  place(text: string, kind: ValueKind): string;
}

export class ParameterPlacement implements Placement {
  readonly params: string[] = [];
  place(text: string, kind: ValueKind): string {
    this.params.push(text);
    return kind === "json" ? `$${this.params.length}::jsonb` : `$${this.params.length}`;
  }
}

export const inlinePlacement: Placement = {
  place(text, kind) {
    if (kind === "number") return isNumberText(text) ? text : quoteText(text);
    if (kind === "boolean") return text.toUpperCase();
    if (kind === "json") return `${quoteText(text)}::jsonb`;
    return quoteText(text);
  },
};

function kindOf(valueType: string): ValueKind {
  if (valueType === "number") return "number";
  if (valueType === "boolean") return "boolean";
  if (valueType === "json" || valueType === "jsonb") return "json";
  return "text";
}

// A checked value as the text sent: trimmed for typed columns, booleans lower-cased.
function valueText(valueType: string, raw: string): string {
  if (FREE_TYPES.has(valueType)) return raw;
  const text = raw.trim();
  return valueType === "boolean" ? text.toLowerCase() : text;
}

export interface DsqlConditionSql {
  sql: string;
  errors: string[];
}

export function dsqlConditionSql(c: ConditionNode, placement: Placement): DsqlConditionSql {
  const name = c.column === "" ? "the selected field" : c.column;
  const type = c.valueType || "unknown";
  const col = quoteIdentifier(c.column);
  const isJson = type === "json" || type === "jsonb";
  const cj = type === "json" ? `${col}::jsonb` : col;
  const ce = isJson ? cj : col;
  const fail = (message: string): DsqlConditionSql => ({ sql: "", errors: [message] });
  const op = c.operator;
  if (op === "" || !dsqlOperators(type).includes(op)) return fail(`${operatorLabel(op)} is not available for ${name}.`);
  const ok = (sql: string): DsqlConditionSql => ({ sql, errors: [] });
  // Checks first, so a refused condition adds no parameter.
  const single = (): string | DsqlConditionSql => {
    const free = FREE_TYPES.has(type);
    if (!free && (c.value.trim() === "" || !validValue(type, c.value.trim()))) return fail(`${SINGLE_ERRORS[type]} ${name}.${formHint(type)}`);
    return placement.place(valueText(type, c.value), kindOf(type));
  };
  const text = (t: string) => placement.place(t, "text");
  switch (op) {
    case "is_null":
      return ok(`${col} IS NULL`);
    case "is_not_null":
      return ok(`${col} IS NOT NULL`);
    case "between":
    case "not_between": {
      if (c.value.trim() === "" || c.value2.trim() === "") return fail(`Enter both bounds for ${name}.`);
      if (!FREE_TYPES.has(type) && !(validValue(type, c.value.trim()) && validValue(type, c.value2.trim())))
        return fail(`Enter valid bounds for ${name}.${formHint(type)}`);
      const a = placement.place(valueText(type, c.value), kindOf(type));
      const b = placement.place(valueText(type, c.value2), kindOf(type));
      return ok(`${col} ${op === "between" ? "BETWEEN" : "NOT BETWEEN"} ${a} AND ${b}`);
    }
    case "in":
    case "not_in": {
      if (c.values.length === 0 || c.values.some((v) => v.trim() === "")) return fail(`Add at least one value for ${name}.`);
      if (!FREE_TYPES.has(type) && !c.values.every((v) => validValue(type, v.trim())))
        return fail(`${LIST_ERRORS[type]} ${name}.${formHint(type)}`);
      const items = c.values.map((v) => placement.place(valueText(type, v), kindOf(type)));
      return ok(`${col} ${op === "in" ? "IN" : "NOT IN"} (${items.join(", ")})`);
    }
    case "contains_text":
      return ok(`${col} LIKE ${text(`%${escapeLike(c.value)}%`)}`);
    case "not_contains_text":
      return ok(`${col} NOT LIKE ${text(`%${escapeLike(c.value)}%`)}`);
    case "starts_with":
      return ok(`${col} LIKE ${text(`${escapeLike(c.value)}%`)}`);
    case "ends_with":
      return ok(`${col} LIKE ${text(`%${escapeLike(c.value)}`)}`);
    case "like":
      return ok(`${col} LIKE ${text(c.value)}`);
    case "not_like":
      return ok(`${col} NOT LIKE ${text(c.value)}`);
    case "ilike":
      return ok(`${col} ILIKE ${text(c.value)}`);
    case "not_ilike":
      return ok(`${col} NOT ILIKE ${text(c.value)}`);
    case "matches_regex":
      return ok(`${col} ~ ${text(c.value)}`);
    case "not_matches_regex":
      return ok(`${col} !~ ${text(c.value)}`);
    case "json_has_key":
      if (c.value.trim() === "") return fail(`Enter a key for ${name}.`);
      return ok(`${cj} ? ${text(c.value)}`);
    case "json_path_equals":
      if (c.value.trim() === "") return fail(`Enter a key for ${name}.`);
      if (c.value2 === "") return fail(`Enter an expected value for ${name}.`);
      return ok(`${col} ->> ${text(c.value)} = ${text(c.value2)}`);
    default: {
      const v = single();
      if (typeof v !== "string") return v;
      const sql = {
        equals: `${ce} = ${v}`,
        not_equals: `${ce} <> ${v}`,
        greater_than: `${col} > ${v}`,
        greater_than_or_equals: `${col} >= ${v}`,
        less_than: `${col} < ${v}`,
        less_than_or_equals: `${col} <= ${v}`,
        is_distinct_from: `${col} IS DISTINCT FROM ${v}`,
        is_not_distinct_from: `${col} IS NOT DISTINCT FROM ${v}`,
        json_contains: `${cj} @> ${v}`,
      }[op as string];
      return sql === undefined ? fail(`${operatorLabel(op)} is not available for ${name}.`) : ok(sql);
    }
  }
}

export interface DsqlBuildResult {
  sql: string;
  params: string[];
  errors: string[];
  // Errors by condition id, for the rows of the flat editor.
  conditionErrors: Record<string, string[]>;
}

export interface DsqlTable {
  schema: string;
  table: string;
}

function buildWhere(tree: FilterNode | null, placement: Placement) {
  const errors: string[] = [];
  const conditionErrors: Record<string, string[]> = {};
  const sql = whereText(tree, (c) => {
    const result = dsqlConditionSql(c, placement);
    if (result.errors.length > 0) {
      errors.push(...result.errors);
      conditionErrors[c.id] = [...(conditionErrors[c.id] ?? []), ...result.errors];
    }
    return result.sql;
  });
  return { sql, errors, conditionErrors };
}

function fromText(target: DsqlTable): string {
  return `${quoteIdentifier(target.schema)}.${quoteIdentifier(target.table)}`;
}

// The SELECT with inline literals (shown in SQL mode).
export function buildDsqlSql(filter: FilterParams, target: DsqlTable): DsqlBuildResult {
  const where = buildWhere(filter.where, inlinePlacement);
  return { sql: selectText(filter, fromText(target), where.sql), params: [], errors: where.errors, conditionErrors: where.conditionErrors };
}

// The SELECT with every value a numbered parameter.
export function buildDsqlSqlWithParams(filter: FilterParams, target: DsqlTable): DsqlBuildResult {
  const placement = new ParameterPlacement();
  const where = buildWhere(filter.where, placement);
  return {
    sql: selectText(filter, fromText(target), where.sql),
    params: where.errors.length > 0 ? [] : placement.params,
    errors: where.errors,
    conditionErrors: where.conditionErrors,
  };
}

// The conditions of a flat AND list (a group of AND, or of fewer than two
// conditions, or AND-binaries of such groups); undefined for any other tree.
export function flatAndConditions(tree: FilterNode | null): ConditionNode[] | undefined {
  if (tree === null) return [];
  if (tree.kind === "condition") return [tree];
  if (tree.kind === "group") {
    if (tree.operator !== "and" && tree.conditions.length >= 2) return undefined;
    if (!tree.conditions.every((c) => c.kind === "condition")) return undefined;
    return tree.conditions as ConditionNode[];
  }
  if (tree.kind === "binary" && tree.operator === "and") {
    const left = flatAndConditions(tree.left);
    const right = flatAndConditions(tree.right);
    return left && right ? [...left, ...right] : undefined;
  }
  return undefined;
}

// The flat list stored back as one AND group, keeping the tree's id.
export function flatAndTree(tree: FilterNode | null, conditions: ConditionNode[]): GroupNode {
  return { kind: "group", id: tree?.id ?? "g1", operator: "and", conditions };
}

export interface TablePredicate {
  predicate: string | null;
  params: string[];
  errors: string[];
  conditionErrors: Record<string, string[]>;
}

export const CHOOSE_COLUMN = "Choose a column from the list.";

// A condition the user has started without a column: it holds a value, or
// an operator that needs none. Written without its column it would filter
// nothing, so it is refused rather than left out.
export function lacksColumn(c: ConditionNode): boolean {
  if (c.enabled === false || c.column.trim() !== "") return false;
  return c.value !== "" || c.value2 !== "" || c.values.length > 0 || c.operator === "is_null" || c.operator === "is_not_null";
}

// The column a condition names is not one of the known ones.
export function unknownColumn(c: ConditionNode, knownColumns?: readonly string[]): boolean {
  return c.enabled !== false && c.column !== "" && knownColumns !== undefined && !knownColumns.includes(c.column);
}

// The WHERE text and parameters of the table view's paged reads. With the
// known column names, a condition on any other name is refused: the filter
// is only ever on the column the row shows.
export function dsqlTablePredicate(tree: FilterNode | null, knownColumns?: string[]): TablePredicate {
  const conditions = flatAndConditions(tree) ?? [];
  const placement = new ParameterPlacement();
  const where = buildWhere({ kind: "group", id: "g", operator: "and", conditions }, placement);
  const errors = [...where.errors];
  const conditionErrors = { ...where.conditionErrors };
  for (const c of conditions) {
    const message = lacksColumn(c) ? CHOOSE_COLUMN : unknownColumn(c, knownColumns) ? `No column named "${c.column}". ${CHOOSE_COLUMN}` : null;
    if (message === null) continue;
    errors.push(message);
    conditionErrors[c.id] = [...(conditionErrors[c.id] ?? []), message];
  }
  if (where.sql === "") return { predicate: null, params: [], errors, conditionErrors };
  return { predicate: where.sql, params: errors.length > 0 ? [] : placement.params, errors, conditionErrors };
}

// ---- SQL → filter -------------------------------------------------------

type Token =
  | { t: "kw"; v: string }
  | { t: "op"; v: string }
  | { t: "punct"; v: string }
  | { t: "ident"; v: string }
  | { t: "string"; v: string }
  | { t: "number"; v: string };

const KEYWORDS = new Set([
  "SELECT",
  "FROM",
  "WHERE",
  "ORDER",
  "BY",
  "ASC",
  "DESC",
  "LIMIT",
  "AND",
  "OR",
  "NOT",
  "BETWEEN",
  "IN",
  "IS",
  "NULL",
  "DISTINCT",
  "LIKE",
  "ILIKE",
  "ESCAPE",
  "TRUE",
  "FALSE",
]);
const OPS = ["->>", "::", "@>", "!~", "<>", "!=", ">=", "<=", "=", ">", "<", "~", "?"];

class Refusal extends Error {}
const SHAPE = "SQL does not match a simple SELECT shape.";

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
      if (!quoted) throw new Refusal(SHAPE);
      tokens.push(ch === "'" ? { t: "string", v: quoted.value } : { t: "ident", v: quoted.value });
      i = quoted.end;
      continue;
    }
    const op = OPS.find((o) => text.startsWith(o, i));
    if (op) {
      tokens.push({ t: "op", v: op });
      i += op.length;
      continue;
    }
    if ("(),.*;".includes(ch) && !(ch === "." && /\d/.test(text[i + 1] ?? ""))) {
      tokens.push({ t: "punct", v: ch });
      i += 1;
      continue;
    }
    const prev = tokens[tokens.length - 1];
    const signAllowed = !prev || prev.t === "op" || prev.t === "kw" || (prev.t === "punct" && prev.v !== ")");
    const number = /^[+-]?(?:\d+(?:\.\d+)?|\.\d+)(?:[eE][+-]?\d+)?/.exec(text.slice(i));
    if (number && (signAllowed || !/^[+-]/.test(number[0]))) {
      tokens.push({ t: "number", v: number[0] });
      i += number[0].length;
      continue;
    }
    const word = /^[A-Za-z_][A-Za-z0-9_$]*/.exec(text.slice(i));
    if (word) {
      const upper = word[0].toUpperCase();
      tokens.push(KEYWORDS.has(upper) ? { t: "kw", v: upper } : { t: "ident", v: word[0].toLowerCase() });
      i += word[0].length;
      continue;
    }
    throw new Refusal(SHAPE);
  }
  return tokens;
}

export interface DsqlParseContext extends DsqlTable {
  // Each known column's value type and declared type.
  columns?: { name: string; valueType: string; typeName?: string }[];
}

export function parseDsqlSql(sql: string, context: DsqlParseContext): ParseResult {
  try {
    return { ok: true, filter: new DsqlParser(sql, context).parse() };
  } catch (error) {
    if (error instanceof Refusal) return { ok: false, reason: error.message };
    throw error;
  }
}

const MULTI_WORD_TYPES = [
  "character varying",
  "double precision",
  "timestamp with time zone",
  "timestamp without time zone",
  "time with time zone",
  "time without time zone",
];
const TEXT_OPERATORS = new Set<FilterOperator>([
  "contains_text",
  "not_contains_text",
  "starts_with",
  "ends_with",
  "like",
  "not_like",
  "ilike",
  "not_ilike",
  "matches_regex",
  "not_matches_regex",
  "json_has_key",
  "json_path_equals",
]);

interface Literal {
  text: string;
  literal: "string" | "number" | "boolean";
  cast?: string;
}

class DsqlParser {
  private tokens: Token[];
  private at = 0;
  private ids = new NodeIds();

  constructor(
    sql: string,
    private context: DsqlParseContext,
  ) {
    if (sql.trim() === "") throw new Refusal("SQL is empty.");
    this.tokens = tokenize(sql);
  }

  private peek(offset = 0) {
    return this.tokens[this.at + offset];
  }
  private is(t: Token["t"], v?: string, offset = 0): boolean {
    const token = this.peek(offset);
    return token !== undefined && token.t === t && (v === undefined || token.v === v);
  }
  private take(t: Token["t"], v?: string): Token {
    if (!this.is(t, v)) throw new Refusal(SHAPE);
    return this.tokens[this.at++]!;
  }
  private ident(): string {
    return this.take("ident").v;
  }

  parse(): FilterParams {
    this.take("kw", "SELECT");
    if (this.is("kw", "DISTINCT")) throw new Refusal(SHAPE);
    if (this.is("punct", "*")) this.at += 1;
    else {
      for (;;) {
        if (!this.is("ident")) throw new Refusal("Projection cannot be converted to filters.");
        this.at += 1;
        if (!this.is("punct", ",")) {
          if (!this.is("kw", "FROM")) throw new Refusal("Projection cannot be converted to filters.");
          break;
        }
        this.at += 1;
      }
    }
    this.take("kw", "FROM");
    const first = this.ident();
    if (!this.is("punct", ".")) throw new Refusal("SQL must use the schema-qualified table name.");
    this.at += 1;
    const second = this.ident();
    if (first !== this.context.schema || second !== this.context.table) throw new Refusal("SQL targets a different table.");
    let where: FilterNode | null = null;
    if (this.is("kw", "WHERE")) {
      this.at += 1;
      where = this.orList();
      if (where.kind === "condition") where = { kind: "group", id: this.ids.next("g"), operator: "and", conditions: [where] };
    }
    let sort: FilterParams["sort"] = null;
    if (this.is("kw", "ORDER")) {
      this.at += 1;
      this.take("kw", "BY");
      if (!this.is("ident")) throw new Refusal("ORDER BY cannot be converted to filters.");
      const column = this.ident();
      let direction: "asc" | "desc" = "asc";
      if (this.is("kw", "ASC") || this.is("kw", "DESC")) direction = this.tokens[this.at++]!.v === "DESC" ? "desc" : "asc";
      if (this.is("punct", ",")) throw new Refusal("ORDER BY cannot be converted to filters.");
      sort = { column, direction };
    }
    if (this.is("kw", "LIMIT")) {
      this.at += 1;
      const n = this.take("number").v;
      if (!/^\d+$/.test(n)) throw new Refusal(SHAPE);
    }
    if (this.is("punct", ";")) this.at += 1;
    if (this.at !== this.tokens.length) {
      throw new Refusal(this.is("punct", ";", -1) ? "Multiple SQL statements are not supported." : SHAPE);
    }
    return { columns: [], where, sort };
  }

  private orList(): FilterNode {
    const nodes = [this.andList()];
    while (this.is("kw", "OR")) {
      this.at += 1;
      nodes.push(this.andList());
    }
    return combineNodes(nodes, "or", this.ids);
  }

  private andList(): FilterNode {
    const nodes = [this.notPrimary()];
    while (this.is("kw", "AND")) {
      this.at += 1;
      nodes.push(this.notPrimary());
    }
    return combineNodes(nodes, "and", this.ids);
  }

  private notPrimary(): FilterNode {
    if (this.is("kw", "NOT")) {
      this.at += 1;
      return { kind: "not", id: this.ids.next("n"), child: this.notPrimary() };
    }
    if (this.is("punct", "(")) {
      this.at += 1;
      const node = this.orList();
      this.take("punct", ")");
      return node;
    }
    return this.predicate();
  }

  private castType(): string {
    let name = this.ident();
    while (this.is("ident") && MULTI_WORD_TYPES.some((t) => t.startsWith(`${name} ${(this.peek() as { v: string }).v}`))) {
      name = `${name} ${this.ident()}`;
    }
    return name;
  }

  private literal(): Literal {
    const token = this.peek();
    let value: Literal;
    if (token?.t === "string") value = { text: token.v, literal: "string" };
    else if (token?.t === "number") value = { text: token.v, literal: "number" };
    else if (token?.t === "kw" && (token.v === "TRUE" || token.v === "FALSE")) value = { text: token.v.toLowerCase(), literal: "boolean" };
    else throw new Refusal(SHAPE);
    this.at += 1;
    if (this.is("op", "::")) {
      this.at += 1;
      value.cast = this.castType();
    }
    return value;
  }

  private knownColumn(name: string) {
    return this.context.columns?.find((c) => c.name === name);
  }

  private predicate(): ConditionNode {
    const column = this.ident();
    let columnCast: string | undefined;
    if (this.is("op", "::")) {
      this.at += 1;
      columnCast = this.castType();
      if (columnCast !== "jsonb") throw new Refusal("Casts to another type cannot be converted to filters.");
    }
    const make = (operator: FilterOperator, literals: Literal[], fields: Partial<ConditionNode>) =>
      this.condition(column, columnCast, operator, literals, fields);
    if (this.is("op", "->>")) {
      this.at += 1;
      const key = this.literal();
      this.take("op", "=");
      const expected = this.literal();
      return make("json_path_equals", [key, expected], { value: key.text, value2: expected.text });
    }
    if (this.is("kw", "IS")) {
      this.at += 1;
      const not = this.is("kw", "NOT");
      if (not) this.at += 1;
      if (this.is("kw", "NULL")) {
        this.at += 1;
        return make(not ? "is_not_null" : "is_null", [], {});
      }
      this.take("kw", "DISTINCT");
      this.take("kw", "FROM");
      const v = this.literal();
      return make(not ? "is_not_distinct_from" : "is_distinct_from", [v], { value: v.text });
    }
    const not = this.is("kw", "NOT");
    if (not) this.at += 1;
    if (this.is("kw", "BETWEEN")) {
      this.at += 1;
      const a = this.literal();
      this.take("kw", "AND");
      const b = this.literal();
      return make(not ? "not_between" : "between", [a, b], { value: a.text, value2: b.text });
    }
    if (this.is("kw", "IN")) {
      this.at += 1;
      this.take("punct", "(");
      const values = [this.literal()];
      while (this.is("punct", ",")) {
        this.at += 1;
        values.push(this.literal());
      }
      this.take("punct", ")");
      return make(not ? "not_in" : "in", values, { values: values.map((v) => v.text) });
    }
    if (this.is("kw", "LIKE") || this.is("kw", "ILIKE")) {
      const ilike = this.tokens[this.at++]!.v === "ILIKE";
      const pattern = this.literal();
      if (pattern.literal !== "string") throw new Refusal("LIKE pattern cannot be converted.");
      if (this.is("kw", "ESCAPE")) {
        this.at += 1;
        const escape = this.literal();
        if (escape.literal !== "string" || escape.text !== "\\" || escape.cast) throw new Refusal("LIKE pattern cannot be converted.");
      }
      if (ilike) return make(not ? "not_ilike" : "ilike", [pattern], { value: pattern.text });
      const plain = plainLike(pattern.text, not);
      if (plain) return make(plain.operator, [pattern], { value: plain.value });
      return make(not ? "not_like" : "like", [pattern], { value: pattern.text });
    }
    if (not) throw new Refusal(SHAPE);
    const op = this.take("op").v;
    const operator = (
      {
        "=": "equals",
        "<>": "not_equals",
        "!=": "not_equals",
        ">": "greater_than",
        ">=": "greater_than_or_equals",
        "<": "less_than",
        "<=": "less_than_or_equals",
        "~": "matches_regex",
        "!~": "not_matches_regex",
        "@>": "json_contains",
        "?": "json_has_key",
      } as Record<string, FilterOperator>
    )[op];
    if (!operator) throw new Refusal(SHAPE);
    const v = this.literal();
    return make(operator, [v], { value: v.text });
  }

  private condition(
    column: string,
    columnCast: string | undefined,
    operator: FilterOperator,
    literals: Literal[],
    fields: Partial<ConditionNode>,
  ): ConditionNode {
    const known = this.knownColumn(column);
    const first = literals[0];
    let valueType: string;
    if (known) valueType = known.valueType;
    else if (columnCast === "jsonb") valueType = "json";
    else if (first?.cast) valueType = dsqlValueType(first.cast);
    else if (first?.literal === "number") valueType = "number";
    else if (first?.literal === "boolean") valueType = "boolean";
    else valueType = "unknown";
    const jsonValue = (valueType === "json" || valueType === "jsonb") && !TEXT_OPERATORS.has(operator);
    for (const literal of literals) {
      if (!literal.cast) continue;
      const cast = normalizeDsqlType(literal.cast);
      if (["char", "character", "bit"].includes(cast)) throw new Refusal("Casts to another type cannot be converted to filters.");
      const allowed = TEXT_OPERATORS.has(operator)
        ? cast === "text" || cast === "character varying"
        : jsonValue
          ? cast === "jsonb"
          : known?.typeName
            ? cast === normalizeDsqlType(known.typeName)
            : dsqlValueType(cast) === valueType;
      if (!allowed) throw new Refusal("Casts to another type cannot be converted to filters.");
    }
    const node: ConditionNode = {
      kind: "condition",
      id: this.ids.next("c"),
      column,
      operator,
      valueType,
      value: fields.value ?? "",
      value2: fields.value2 ?? "",
      values: fields.values ?? [],
    };
    if (dsqlConditionSql(node, inlinePlacement).errors.length > 0) {
      throw new Refusal(`The condition on ${column} cannot be converted to filters.`);
    }
    return node;
  }
}
