// The query cache's shared keys. Every key is a list whose first element
// names the kind; a connection's DSQL keys all start with "dsql" and its id,
// so the whole cache of one connection is dropped with one prefix.

export interface KeySchemaElement {
  AttributeName?: string;
  KeyType?: string;
  attributeName?: string;
  keyType?: string;
}

// What the canonical query parameters need of the table: the key schema of
// the table and of each index, when known.
export interface QueryKeySchemaSource {
  keySchema?: KeySchemaElement[] | null;
  indexes?: Array<{ indexName?: string; IndexName?: string; keySchema?: KeySchemaElement[] | null; KeySchema?: KeySchemaElement[] | null }> | null;
}

export interface TableQueryParams {
  indexName?: string | null;
  pk?: unknown;
  sk?: unknown;
  skOperation?: string | null;
  skValue2?: unknown;
  filterExpression?: unknown;
  filterConditions?: unknown;
  scanIndexForward?: boolean | null;
}

function hasRangeKey(schema: KeySchemaElement[] | null | undefined): boolean {
  return (schema ?? []).some((element) => (element.KeyType ?? element.keyType ?? "").toUpperCase() === "RANGE");
}

// Whether the chosen key schema (the table's, or the named index's) has a
// sort key; an unknown schema or index counts as none.
function chosenSchemaHasSortKey(indexName: string, source: QueryKeySchemaSource | null | undefined): boolean {
  if (!source) return false;
  if (indexName === "base-table") return hasRangeKey(source.keySchema);
  const index = (source.indexes ?? []).find((entry) => (entry.indexName ?? entry.IndexName) === indexName);
  return index ? hasRangeKey(index.keySchema ?? index.KeySchema) : false;
}

// A sort-key condition has a value when it is present and its value is not
// empty text.
function sortKeyIsEmpty(sk: unknown): boolean {
  if (sk === undefined || sk === null || sk === "") return true;
  if (typeof sk === "object" && "value" in (sk as Record<string, unknown>)) {
    const value = (sk as Record<string, unknown>).value;
    return value === undefined || value === null || value === "";
  }
  return false;
}

// The JSON text of the query parameters in their fixed order, with what the
// chosen key schema makes meaningless removed, so equal queries share a key.
export function canonicalQueryParams(params: TableQueryParams, source?: QueryKeySchemaSource | null): string {
  const indexName = params.indexName || "base-table";
  const out: Record<string, unknown> = { indexName, pk: params.pk };
  const withSortKey = chosenSchemaHasSortKey(indexName, source);
  if (withSortKey && !sortKeyIsEmpty(params.sk)) {
    const skOperation = params.skOperation || "equals";
    out.sk = params.sk;
    out.skOperation = skOperation;
    if (skOperation === "between") out.skValue2 = params.skValue2;
  }
  out.filterExpression = params.filterExpression;
  out.filterConditions = params.filterConditions;
  if (withSortKey) out.scanIndexForward = params.scanIndexForward ?? true;
  return JSON.stringify(out);
}

export const queryKeys = {
  tableSchema: (tableArn: string, profile: string) => ["table-schema", tableArn, profile] as const,
  tableFilterPaths: (tableArn: string) => ["table-filter-paths", tableArn] as const,
  tableScan: (tableArn: string, profile: string, indexName: string | null | undefined, filterExpression?: unknown, filterConditions?: unknown) =>
    [
      "table-scan",
      tableArn,
      profile,
      indexName || "base",
      JSON.stringify(filterExpression ?? {}),
      JSON.stringify(filterConditions ?? {}),
    ] as const,
  tableQuery: (tableArn: string, profile: string, params: TableQueryParams, source?: QueryKeySchemaSource | null) =>
    ["table-query", tableArn, profile, canonicalQueryParams(params, source)] as const,
  sqlTabResult: (tabId: string) => ["sql-tab-result", tabId] as const,
  dsql: (connectionId: string) => ["dsql", connectionId] as const,
  dsqlCatalog: (connectionId: string) => ["dsql", connectionId, "catalog"] as const,
  dsqlStoredDescription: (connectionId: string, schema: string, table: string) =>
    ["dsql", connectionId, "stored-description", schema, table] as const,
  dsqlDescription: (connectionId: string, schema?: string, table?: string) =>
    (schema === undefined
      ? ["dsql", connectionId, "description"]
      : table === undefined
        ? ["dsql", connectionId, "description", schema]
        : ["dsql", connectionId, "description", schema, table]) as readonly string[],
  dsqlTablePages: (connectionId: string, tabId?: string, request?: unknown) =>
    (tabId === undefined
      ? ["dsql", connectionId, "table-pages"]
      : request === undefined
        ? ["dsql", connectionId, "table-pages", tabId]
        : ["dsql", connectionId, "table-pages", tabId, request]) as readonly unknown[],
};
