import { BASE_TABLE, keyOf, type AttributeValue, type FilterExpression, type QueryParams, type SortKeyOperation, type TableSchema } from "../lib/ipc/types/tables";
import { newWexlDocument, type WexlDocument } from "./model";

// A table query as the query form holds it, ready to become a request
// document.
export interface TableQueryConfiguration {
  tableArn: string;
  profileName?: string;
  indexName?: string;
  partitionKey: { name: string; value: AttributeValue };
  // The schema's sort-key name may be missing; "sk" stands in for it.
  sortKey?: { name?: string; operation: SortKeyOperation; value: AttributeValue; value2?: AttributeValue };
  filter?: FilterExpression;
  projectionExpression?: string;
  exclusiveStartKey?: string;
  returnConsumedCapacity?: string;
  scanIndexForward?: boolean;
  consistentRead?: boolean;
  limit?: number;
  maxPages?: number;
  maxItems?: number;
}

// A value of a document, tagged with its type as the back end reads it.
export type TaggedValue =
  | { type: "string"; value: string }
  | { type: "decimal"; value: string }
  | { type: "integer"; value: string }
  | { type: "bool"; value: boolean }
  | { type: "binary"; value: number[] }
  | { type: "map"; value: Record<string, TaggedValue> };

export class QueryConversionError extends Error {}

// Text written into a document is never read as a template: every "$"
// is doubled.
export function literalText(text: string): TaggedValue {
  return { type: "string", value: text.replaceAll("$", "$$$$") };
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function decodeBase64(text: string): number[] {
  if (!BASE64.test(text)) throw new QueryConversionError("Enter a valid base64 value for the binary key or filter.");
  return Array.from(atob(text), (char) => char.charCodeAt(0));
}

const DECIMAL = /^-?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

export function attributeToValue(attribute: AttributeValue): TaggedValue {
  switch (attribute.type) {
    case "number": {
      const text = attribute.value.trim();
      if (!DECIMAL.test(text)) throw new QueryConversionError(`Enter a valid number: ${attribute.value}`);
      return { type: "decimal", value: text };
    }
    case "string":
      return literalText(attribute.value);
    case "boolean":
      if (attribute.value !== "true" && attribute.value !== "false") throw new QueryConversionError("Enter true or false for the filter value.");
      return { type: "bool", value: attribute.value === "true" };
    case "binary":
      return { type: "binary", value: decodeBase64(attribute.value) };
    default:
      throw new QueryConversionError(`Unsupported table query value type: ${String((attribute as { type: unknown }).type)}`);
  }
}

// A placeholder not yet taken: the base, else the base with _2, _3, ...
function uniquePlaceholder(base: string, taken: Record<string, unknown>): string {
  if (!(base in taken)) return base;
  for (let n = 2; ; n += 1) {
    const candidate = `${base}_${n}`;
    if (!(candidate in taken)) return candidate;
  }
}

const OPERATORS: Partial<Record<SortKeyOperation, string>> = {
  equals: "=",
  greater_than: ">",
  greater_than_equals: ">=",
  less_than: "<",
  less_than_equals: "<=",
};

function safeInteger(field: string, value: number): TaggedValue {
  if (!Number.isSafeInteger(value)) throw new QueryConversionError(`${field} must be a safe integer.`);
  return { type: "integer", value: String(value) };
}

// The document of a saved query: one "dynamodb.query" operation. The key
// placeholders are added beside the filter's own names and values. Throws a
// QueryConversionError with the text to show.
export function queryToDocument(name: string, query: TableQueryConfiguration): WexlDocument {
  const names: Record<string, TaggedValue> = {};
  const values: Record<string, TaggedValue> = {};
  for (const [placeholder, attribute] of Object.entries(query.filter?.expressionAttributeNames ?? {})) names[placeholder] = literalText(attribute);
  for (const [placeholder, value] of Object.entries(query.filter?.expressionAttributeValues ?? {})) values[placeholder] = attributeToValue(value);

  const pkName = uniquePlaceholder("#wexl_pk", names);
  names[pkName] = literalText(query.partitionKey.name);
  const pkValue = uniquePlaceholder(":wexl_pk", values);
  values[pkValue] = attributeToValue(query.partitionKey.value);
  const parts = [`${pkName} = ${pkValue}`];

  const sort = query.sortKey;
  if (sort) {
    const skName = uniquePlaceholder("#wexl_sk", names);
    names[skName] = literalText(sort.name || "sk");
    const skValue = uniquePlaceholder(":wexl_sk", values);
    values[skValue] = attributeToValue(sort.value);
    if (sort.operation === "between") {
      if (!sort.value2 || sort.value2.value === "") throw new QueryConversionError("Enter an end value for the Between condition.");
      const endValue = uniquePlaceholder(":wexl_sk_end", values);
      values[endValue] = attributeToValue(sort.value2);
      parts.push(`${skName} BETWEEN ${skValue} AND ${endValue}`);
    } else if (sort.operation === "begins_with") {
      parts.push(`begins_with(${skName}, ${skValue})`);
    } else {
      const operator = OPERATORS[sort.operation];
      if (!operator) throw new QueryConversionError(`Unsupported sort key condition: ${String(sort.operation)}`);
      parts.push(`${skName} ${operator} ${skValue}`);
    }
  }

  const fields: Record<string, TaggedValue> = {
    name: literalText("Query"),
    tableArn: literalText(query.tableArn),
    keyConditionExpression: literalText(parts.join(" AND ")),
    expressionAttributeNames: { type: "map", value: names },
    expressionAttributeValues: { type: "map", value: values },
  };
  const texts = ["profileName", "indexName", "projectionExpression", "exclusiveStartKey", "returnConsumedCapacity"] as const;
  for (const field of texts) {
    const value = query[field];
    if (value !== undefined && value !== "") fields[field] = literalText(value);
  }
  if (query.filter && query.filter.expression !== "") fields.filterExpression = literalText(query.filter.expression);
  for (const field of ["scanIndexForward", "consistentRead"] as const) {
    const value = query[field];
    if (value !== undefined) fields[field] = { type: "bool", value };
  }
  for (const field of ["limit", "maxPages", "maxItems"] as const) {
    const value = query[field];
    if (value !== undefined) fields[field] = safeInteger(field, value);
  }
  return { ...newWexlDocument(name), operations: [{ kind: "dynamodb.query", fields }] };
}

// The configuration of the query form's parameters on a table.
export function queryConfigurationFrom(
  params: QueryParams,
  schema: TableSchema,
  table: { tableArn: string; profileName?: string },
): TableQueryConfiguration {
  const key = keyOf(schema, params.indexName);
  const out: TableQueryConfiguration = { tableArn: table.tableArn, partitionKey: { name: key.pk.name, value: params.pk } };
  if (table.profileName) out.profileName = table.profileName;
  if (params.indexName !== undefined && params.indexName !== BASE_TABLE) out.indexName = params.indexName;
  if (params.sk && params.sk.value !== "") {
    out.sortKey = { operation: params.skOperation ?? "equals", value: params.sk };
    if (key.sk?.name) out.sortKey.name = key.sk.name;
    if (params.skValue2) out.sortKey.value2 = params.skValue2;
  }
  if (params.filterExpression) out.filter = params.filterExpression;
  if (params.scanIndexForward !== undefined) out.scanIndexForward = params.scanIndexForward;
  return out;
}
