// The operation kinds the forms know, their labels and groups, and the split
// of each kind's fields into the header, action, output and execution
// concerns. The back end's reader stays the authority on what is valid; this
// copy only lays out the forms and finds the fields a kind change drops.

export type Concern = "header" | "action" | "output" | "execution";

export interface KindLayout {
  kind: string;
  label: string;
  group: string;
  actionLabel?: string;
  header: readonly string[]; // target fields, after the common ones
  action: readonly string[];
  output: readonly string[];
  execution: readonly string[]; // before onError and timeoutMs
}

const k = (
  kind: string,
  label: string,
  group: string,
  actionLabel: string | undefined,
  header: readonly string[],
  action: readonly string[],
  output: readonly string[] = [],
  execution: readonly string[] = [],
): KindLayout => ({ kind, label, group, ...(actionLabel ? { actionLabel } : {}), header, action, output, execution });

const T = ["tableArn"];
const NAMES = "expressionAttributeNames";
const VALUES = "expressionAttributeValues";
const CAP = "returnConsumedCapacity";
const PAGES = ["limit", "maxPages", "maxItems", "exclusiveStartKey"];

export const OPERATION_KINDS: readonly KindLayout[] = [
  k("dynamodb.get", "Get item", "DynamoDB items", "Key", T, ["keyValues", "consistentRead"], ["projectionExpression", NAMES, CAP]),
  k("dynamodb.query", "Query", "DynamoDB items", "Query", T,
    ["indexName", "keyConditionExpression", "filterExpression", "consistentRead", NAMES, VALUES],
    ["projectionExpression", "scanIndexForward", CAP, ...PAGES]),
  k("dynamodb.scan", "Scan", "DynamoDB items", "Scan", T, ["indexName", "filterExpression", "consistentRead", NAMES, VALUES],
    ["projectionExpression", CAP, ...PAGES], ["segment", "totalSegments"]),
  k("dynamodb.put", "Put item", "DynamoDB items", "Item", T, ["item", "conditionExpression", NAMES, VALUES], ["returnValues", CAP]),
  k("dynamodb.update", "Update item", "DynamoDB items", "Update", T,
    ["keyValues", "updateExpression", "setExpression", "removeExpression", "addExpression", "deleteExpression", "conditionExpression", NAMES, VALUES],
    ["returnValues", CAP]),
  k("dynamodb.delete", "Delete item", "DynamoDB items", "Key", T, ["keyValues", "conditionExpression", NAMES, VALUES], ["returnValues", CAP]),
  k("dynamodb.batchGet", "Batch get", "DynamoDB items", "Keys", T, ["keys", "consistentRead"], ["projectionExpression", NAMES, CAP]),
  k("dynamodb.batchWrite", "Batch write", "DynamoDB items", "Writes", T, ["puts", "deletes"], [CAP]),
  k("dynamodb.transactWrite", "Write transaction", "DynamoDB items", "Actions", T, ["actions"], [CAP], ["clientRequestToken"]),
  k("dynamodb.transactGet", "Read transaction", "DynamoDB items", "Gets", T, ["gets"], [CAP]),
  k("dynamodb.executeStatement", "PartiQL statement", "DynamoDB items", "Statement", [], ["statement", "parameters", "consistentRead"],
    ["limit", "maxPages", "nextToken", CAP]),
  k("dynamodb.describeTable", "Describe table", "DynamoDB tables", undefined, T, []),
  k("dynamodb.listTables", "List tables", "DynamoDB tables", undefined, [], [], ["limit", "maxPages"]),
  k("dynamodb.createTable", "Create table", "DynamoDB tables", "Schema", T,
    ["partitionKey", "sortKey", "globalSecondaryIndexes", "localSecondaryIndexes", "billingMode", "provisionedThroughput", "timeToLive",
      "tableClass", "deletionProtection", "resourceTags"], [], ["ifNotExists", "waitForActive"]),
  k("dynamodb.deleteTable", "Delete table", "DynamoDB tables", "Guard", T, ["guard"], [], ["ifExists", "waitForDeletion"]),
  k("dynamodb.truncate", "Truncate table", "DynamoDB tables", "Scope", T, ["filterExpression", NAMES, VALUES, "guard"], [],
    ["segments", "scanLimit", "concurrency"]),
  k("dynamodb.updateTimeToLive", "Update time to live", "DynamoDB tables", "TTL", T, ["attribute", "ttlEnabled"]),
  k("dynamodb.import", "Import items", "Data movement", "Source", T, ["source", "conflictMode"], [],
    ["chunkSize", "concurrency", "continueOnItemError"]),
  k("dynamodb.export", "Export items", "Data movement", "Scope", T, ["filterExpression", NAMES, VALUES],
    ["target", "projectionExpression", "snapshot"], ["segments", "scanLimit"]),
  k("athena.query", "Athena query", "Athena", "SQL", ["database", "catalog", "workgroup"], ["sql", "executionParameters"],
    ["outputLocation", "maxRows"], ["waitForCompletion", "pollIntervalMs", "clientRequestToken"]),
  k("athena.listDatabases", "List databases", "Athena", undefined, ["catalog", "workgroup"], []),
  k("athena.listTables", "List Athena tables", "Athena", "Filter", ["database", "catalog", "workgroup"], ["expression"]),
  k("athena.describeTable", "Describe Athena table", "Athena", undefined, ["database", "tableName", "catalog", "workgroup"], []),
  k("dsql.query", "Aurora DSQL query", "Aurora DSQL", "SQL", [], ["sql", "parameters"], [], ["retryOnConflict"]),
  k("dsql.transaction", "DSQL transaction", "Aurora DSQL", "Statements", [], ["statements"], [], ["retryOnConflict"]),
  k("dsql.listSchemas", "List schemas", "Aurora DSQL", undefined, [], []),
  k("dsql.listTables", "List DSQL tables", "Aurora DSQL", "Filter", ["schema"], ["expression"]),
  k("dsql.describeTable", "Describe DSQL table", "Aurora DSQL", undefined, ["schema", "tableName"], []),
  k("dsql.waitForJob", "Wait for job", "Aurora DSQL", "Job", [], ["jobId"], [], ["pollIntervalMs"]),
];

const BY_KIND = new Map(OPERATION_KINDS.map((layout) => [layout.kind, layout]));

export const NAMESPACES: readonly { namespace: string; label: string }[] = [
  { namespace: "dynamodb", label: "DynamoDB" },
  { namespace: "athena", label: "Athena" },
  { namespace: "dsql", label: "Aurora DSQL" },
];

export const COMMON_FIELDS = [
  "name", "description", "dependsOn", "enabled", "onError", "timeoutMs", "tags", "profileName", "region", "endpointUrl",
] as const;

// The DSQL query kinds run their own retry policy: their row limit, error
// policy and time limit are kept in the file but get no form field.
const FILE_ONLY: Record<string, readonly string[]> = {
  "dsql.query": ["maxRows", "onError", "timeoutMs"],
  "dsql.transaction": ["maxRows", "onError", "timeoutMs"],
};

export const kindLayout = (kind: string): KindLayout | undefined => BY_KIND.get(kind);

export function kindNamespace(kind: string): string | undefined {
  const namespace = kind.split(".")[0]!;
  return BY_KIND.has(kind) && NAMESPACES.some((n) => n.namespace === namespace) ? namespace : undefined;
}

// The header's fields in order: the common ones the kind's namespace keeps,
// then (for DSQL) the cluster and role, then the targets.
export function headerFields(layout: KindLayout): string[] {
  const dsql = kindNamespace(layout.kind) === "dsql";
  const common = COMMON_FIELDS.filter((f) => f !== "onError" && f !== "timeoutMs" && !(dsql && f === "endpointUrl"));
  return [...common, ...(dsql ? ["clusterArn", "databaseRole"] : []), ...layout.header];
}

export function executionFields(layout: KindLayout): string[] {
  return FILE_ONLY[layout.kind] ? [...layout.execution] : [...layout.execution, "onError", "timeoutMs"];
}

export function concernFields(layout: KindLayout): Record<Concern, string[]> {
  return {
    header: headerFields(layout),
    action: [...layout.action],
    output: [...layout.output],
    execution: executionFields(layout),
  };
}

export function knownFields(kind: string): Set<string> {
  const layout = BY_KIND.get(kind);
  if (!layout) return new Set();
  const concerns = concernFields(layout);
  return new Set([...concerns.header, ...concerns.action, ...concerns.output, ...concerns.execution, ...(FILE_ONLY[kind] ?? [])]);
}

// The concern a field path belongs to: the path without its operation step
// and an optional "fields." step, cut at the first "." or "[".
export function concernOfPath(kind: string, path: string): Concern {
  const layout = BY_KIND.get(kind);
  const rest = path.replace(/^operations\[\d+\]\./, "").replace(/^fields\./, "");
  const name = rest.split(/[.[]/)[0]!;
  if (!layout) return "header";
  const concerns = concernFields(layout);
  for (const concern of ["action", "output", "execution"] as const) {
    if (concerns[concern].includes(name)) return concern;
  }
  return "header";
}

// The set fields a change from one kind to another would drop: those of the
// old kind's layout the new one lacks ("x-" extension fields and the common
// fields the new layout keeps stay), and the table fields when the old kind
// names a table ARN in its header and the new one does not.
export function incompatibleFields(fields: Record<string, unknown>, from: string, to: string): string[] {
  const before = knownFields(from);
  const after = knownFields(to);
  const fromTable = BY_KIND.get(from)?.header.includes("tableArn") ?? false;
  const toTable = BY_KIND.get(to)?.header.includes("tableArn") ?? false;
  return Object.keys(fields).filter((name) => {
    if (name.startsWith("x-")) return false;
    if (fromTable && !toTable && (name === "tableArn" || name === "tableName")) return true;
    return before.has(name) && !after.has(name);
  });
}

// The "Add operation" list and the type selector, grouped by namespace.
export function kindsByNamespace(): { namespace: string; label: string; kinds: KindLayout[] }[] {
  return NAMESPACES.map((n) => ({ ...n, kinds: OPERATION_KINDS.filter((layout) => kindNamespace(layout.kind) === n.namespace) }));
}
