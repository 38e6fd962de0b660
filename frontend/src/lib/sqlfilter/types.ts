// The filter a table browser builds without SQL: columns, a condition tree
// and a sort. Both rule sets (Athena and DSQL) share this model.

export type FilterOperator =
  | "equals"
  | "not_equals"
  | "greater_than"
  | "greater_than_or_equals"
  | "less_than"
  | "less_than_or_equals"
  | "between"
  | "not_between"
  | "in"
  | "not_in"
  | "is_null"
  | "is_not_null"
  | "is_distinct_from"
  | "is_not_distinct_from"
  | "contains_text"
  | "not_contains_text"
  | "starts_with"
  | "ends_with"
  | "like"
  | "not_like"
  | "ilike"
  | "not_ilike"
  | "matches_regex"
  | "not_matches_regex"
  | "json_contains"
  | "json_has_key"
  | "json_path_equals"
  | "array_contains";

export type Connector = "and" | "or";

export interface ConditionNode {
  kind: "condition";
  id: string;
  column: string;
  operator: FilterOperator | "";
  valueType: string;
  value: string;
  value2: string;
  values: string[];
  // false switches the condition off; absent means on.
  enabled?: boolean;
}

export interface GroupNode {
  kind: "group";
  id: string;
  operator: Connector;
  conditions: FilterNode[];
}

export interface BinaryNode {
  kind: "binary";
  id: string;
  operator: Connector;
  left: FilterNode;
  right: FilterNode;
}

export interface NotNode {
  kind: "not";
  id: string;
  child: FilterNode;
}

export type FilterNode = GroupNode | BinaryNode | NotNode | ConditionNode;

export interface FilterSort {
  column: string;
  direction: "asc" | "desc";
}

export interface FilterParams {
  columns: string[];
  where: FilterNode | null;
  sort: FilterSort | null;
}

// What a build answers: never throws; a screen refuses to run while errors remain.
export interface BuildResult {
  sql: string;
  errors: string[];
}

export type ParseResult = { ok: true; filter: FilterParams } | { ok: false; reason: string };

export const OPERATOR_LABELS: Record<FilterOperator, string> = {
  equals: "Equals",
  not_equals: "Not equals",
  greater_than: "Greater than",
  greater_than_or_equals: "Greater than or equal",
  less_than: "Less than",
  less_than_or_equals: "Less than or equal",
  between: "Between",
  not_between: "Not between",
  in: "In",
  not_in: "Not in",
  is_null: "Is null",
  is_not_null: "Is not null",
  is_distinct_from: "Is distinct from",
  is_not_distinct_from: "Is not distinct from",
  contains_text: "Contains text",
  not_contains_text: "Does not contain text",
  starts_with: "Starts with",
  ends_with: "Ends with",
  like: "Like",
  not_like: "Not like",
  ilike: "Like (ignore case)",
  not_ilike: "Not like (ignore case)",
  matches_regex: "Matches regex",
  not_matches_regex: "Does not match regex",
  json_contains: "Contains JSON",
  json_has_key: "Has key",
  json_path_equals: "Key equals",
  array_contains: "Contains array value",
};

// The short forms the DSQL condition rows show.
export const DSQL_OPERATOR_SYMBOLS: Partial<Record<FilterOperator, string>> = {
  equals: "=",
  not_equals: "≠",
  greater_than: ">",
  greater_than_or_equals: "≥",
  less_than: "<",
  less_than_or_equals: "≤",
};

// The operators of a type whose values have an order (numbers, dates, times).
export const ORDERED_OPERATORS: FilterOperator[] = [
  "equals",
  "not_equals",
  "greater_than",
  "greater_than_or_equals",
  "less_than",
  "less_than_or_equals",
  "between",
  "not_between",
  "in",
  "not_in",
  "is_null",
  "is_not_null",
  "is_distinct_from",
  "is_not_distinct_from",
];

// The operators of a true/false value.
export const BOOLEAN_OPERATORS: FilterOperator[] = ["equals", "not_equals", "is_null", "is_not_null", "is_distinct_from", "is_not_distinct_from"];

export function operatorLabel(operator: string): string {
  return (OPERATOR_LABELS as Record<string, string>)[operator] ?? operator;
}

export const EMPTY_FILTER: FilterParams = { columns: [], where: null, sort: null };
