// The records the table screens exchange with the back end. Every value is
// text: a number keeps its digits exactly as typed, a binary value is base64,
// a boolean is "true" or "false".

export type ValueType = "string" | "number" | "binary" | "boolean";

export interface AttributeValue {
  type: ValueType;
  value: string;
}

export type FilterOperator =
  | "equals"
  | "not_equals"
  | "less_than"
  | "greater_than"
  | "less_than_equals"
  | "greater_than_equals"
  | "between"
  | "in"
  | "contains"
  | "begins_with"
  | "exists"
  | "not_exists"
  | "size";

export interface FilterCondition {
  attribute: string;
  operator: FilterOperator;
  value?: AttributeValue;
  value2?: AttributeValue;
  values?: AttributeValue[];
  enabled?: boolean;
}

export interface FilterExpression {
  expression: string;
  expressionAttributeNames: Record<string, string>;
  expressionAttributeValues: Record<string, AttributeValue>;
}

export type SortKeyOperation =
  | "equals"
  | "begins_with"
  | "between"
  | "greater_than"
  | "less_than"
  | "greater_than_equals"
  | "less_than_equals";

export interface QueryParams {
  pk: AttributeValue;
  indexName?: string;
  sk?: AttributeValue;
  skOperation?: SortKeyOperation;
  skValue2?: AttributeValue;
  scanIndexForward?: boolean;
  filterExpression?: FilterExpression;
  filterConditions?: FilterCondition[];
}

export interface ScanParams {
  indexName?: string;
  filterExpression?: FilterExpression;
  filterConditions?: FilterCondition[];
}

export type KeyKind = "S" | "N" | "B";

export interface TableKeySchema {
  name: string;
  kind: KeyKind;
}

export interface TableIndexSchema {
  name: string;
  kind?: string;
  pk: TableKeySchema;
  sk?: TableKeySchema | null;
}

export interface TableSchema {
  region?: string;
  name?: string;
  pk: TableKeySchema;
  sk?: TableKeySchema | null;
  indexes?: TableIndexSchema[] | null;
  mode?: string;
}

// The value "indexName" takes for the table itself.
export const BASE_TABLE = "base-table";

export function valueTypeOfKind(kind: KeyKind): ValueType {
  return kind === "N" ? "number" : kind === "B" ? "binary" : "string";
}

// The key schema a query runs on: the named index's, else the table's.
export function keyOf(schema: TableSchema, indexName: string | undefined): { pk: TableKeySchema; sk: TableKeySchema | null } {
  if (indexName !== undefined && indexName !== BASE_TABLE) {
    const index = schema.indexes?.find((candidate) => candidate.name === indexName);
    if (index) return { pk: index.pk, sk: index.sk ?? null };
  }
  return { pk: schema.pk, sk: schema.sk ?? null };
}
