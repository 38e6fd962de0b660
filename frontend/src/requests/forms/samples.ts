import type { ValueMap, WexlValue } from "../values/types";

// One operation per kind as its form writes it: every concern used, numbers
// at their exact limits, typed aliases. The round trip through the back end
// must give these fields back unchanged.

const s = (value: string): WexlValue => ({ type: "string", value });
const i = (value: string): WexlValue => ({ type: "integer", value });
const b = (value: boolean): WexlValue => ({ type: "bool", value });
const m = (value: ValueMap): WexlValue => ({ type: "map", value });
const l = (...value: WexlValue[]): WexlValue => ({ type: "list", value });
const ARN = "arn:aws:dynamodb:us-east-1:123456789012:table/orders";
const table = { tableArn: s(ARN) };
const policy = { onError: s("continue"), timeoutMs: i("30000") };
const key = m({ pk: s("a"), sk: { type: "decimal", value: "12345678901234567890.5" } });

export const KIND_SAMPLES: Record<string, ValueMap> = {
  "dynamodb.get": { ...table, keyValues: key, consistentRead: b(true), projectionExpression: s("#n"), expressionAttributeNames: m({ "#n": s("name") }), returnConsumedCapacity: s("total"), ...policy },
  "dynamodb.query": {
    ...table,
    indexName: s("byStatus"),
    keyConditionExpression: s("#s = :s"),
    filterExpression: s("#c > :c"),
    expressionAttributeNames: m({ "#s": s("status"), "#c": s("count") }),
    expressionAttributeValues: m({ ":s": s("open"), ":c": { type: "decimal", value: "0.10" } }),
    scanIndexForward: b(false),
    limit: s("${pageSize}"),
    maxPages: i("0"),
    maxItems: i("9223372036854775807"),
    ...policy,
  },
  "dynamodb.scan": { ...table, filterExpression: s("attribute_exists(#a)"), expressionAttributeNames: m({ "#a": s("a") }), segment: i("0"), totalSegments: i("4"), limit: i("100") },
  "dynamodb.put": {
    ...table,
    item: m({ pk: s("a"), tags: { type: "stringSet", value: ["x", "y"] }, n: { type: "numberSet", value: ["1", "2.5"] }, bin: { type: "binary", value: [0, 255] } }),
    conditionExpression: s("attribute_not_exists(pk)"),
    returnValues: s("all-old"),
  },
  "dynamodb.update": {
    ...table,
    keyValues: key,
    setExpression: s("#c = #c + :one"),
    expressionAttributeNames: m({ "#c": s("count") }),
    expressionAttributeValues: m({ ":one": { type: "decimal", value: "1" } }),
    returnValues: s("updated-new"),
  },
  "dynamodb.delete": { ...table, keyValues: key, conditionExpression: s("attribute_exists(pk)"), returnValues: s("none") },
  "dynamodb.batchGet": { ...table, keys: l(m({ pk: s("a") }), m({ pk: s("b") })), consistentRead: b(false) },
  "dynamodb.batchWrite": { ...table, puts: l(m({ pk: s("a") })), deletes: l(m({ pk: s("b") })) },
  "dynamodb.transactWrite": {
    ...table,
    actions: l(m({ action: s("put"), item: m({ pk: s("a") }) }), m({ action: s("condition-check"), keyValues: m({ pk: s("b") }), conditionExpression: s("attribute_exists(pk)") })),
    clientRequestToken: s("token-1"),
  },
  "dynamodb.transactGet": { ...table, gets: l(m({ keyValues: m({ pk: s("a") }) })) },
  "dynamodb.executeStatement": { region: s("us-east-1"), statement: s("SELECT * FROM orders WHERE pk = ?"), parameters: l(s("a")), limit: i("10"), nextToken: s("t") },
  "dynamodb.describeTable": { ...table },
  "dynamodb.listTables": { region: s("us-east-1"), limit: i("50"), maxPages: i("2") },
  "dynamodb.createTable": {
    ...table,
    partitionKey: m({ name: s("pk"), type: s("S") }),
    sortKey: m({ name: s("sk"), type: s("N") }),
    billingMode: s("provisioned"),
    provisionedThroughput: m({ readCapacityUnits: i("5"), writeCapacityUnits: i("5") }),
    globalSecondaryIndexes: l(m({ name: s("byStatus"), partitionKey: m({ name: s("status"), type: s("S") }), projection: s("keys-only"), provisionedThroughput: m({ readCapacityUnits: i("1"), writeCapacityUnits: i("1") }) })),
    timeToLive: m({ attribute: s("expiresAt") }),
    tableClass: s("standard"),
    deletionProtection: b(false),
    ifNotExists: b(true),
    waitForActive: b(true),
  },
  "dynamodb.deleteTable": { ...table, guard: m({ expectTableName: s("orders"), expectItemCountAtMost: i("10") }), ifExists: b(true), waitForDeletion: b(false) },
  "dynamodb.truncate": { ...table, guard: m({ expectTableName: s("orders") }), segments: i("4"), scanLimit: i("1000"), concurrency: i("8") },
  "dynamodb.updateTimeToLive": { ...table, attribute: s("expiresAt"), ttlEnabled: b(true) },
  "dynamodb.import": { ...table, source: m({ type: s("file"), path: s("items.jsonl"), format: s("jsonl") }), conflictMode: s("skip-existing"), chunkSize: i("25"), concurrency: i("4"), continueOnItemError: b(false) },
  "dynamodb.export": { ...table, target: m({ type: s("file"), path: s("out.jsonl"), format: s("jsonl") }), snapshot: b(false), segments: i("2"), scanLimit: i("500") },
  "athena.query": {
    region: s("us-east-1"),
    database: s("sales"),
    sql: s("SELECT * FROM orders WHERE status = ?"),
    executionParameters: l(s("'PAID'")),
    maxRows: i("100"),
    waitForCompletion: b(true),
    pollIntervalMs: i("500"),
  },
  "athena.listDatabases": { region: s("us-east-1"), catalog: s("AwsDataCatalog") },
  "athena.listTables": { region: s("us-east-1"), database: s("sales"), expression: s("ord*") },
  "athena.describeTable": { region: s("us-east-1"), database: s("sales"), tableName: s("orders") },
  "dsql.query": {
    clusterArn: s("arn:aws:dsql:us-east-1:123456789012:cluster/abc"), databaseRole: s("admin"),
    sql: s("select * from t where a = $1 and b = $2"),
    parameters: l(m({ N: s("1.5") }), s("x")),
    retryOnConflict: b(true),
  },
  "dsql.transaction": {
    clusterArn: s("arn:aws:dsql:us-east-1:123456789012:cluster/abc"), databaseRole: s("admin"),
    statements: l(m({ sql: s("update t set n = n + 1 where id = $1"), parameters: l(i("7")) }), m({ sql: s("select 1") })),
  },
  "dsql.listSchemas": { clusterArn: s("arn:aws:dsql:us-east-1:123456789012:cluster/abc"), databaseRole: s("admin") },
  "dsql.listTables": { clusterArn: s("arn:aws:dsql:us-east-1:123456789012:cluster/abc"), databaseRole: s("admin"), schema: s("public"), expression: s("pay%") },
  "dsql.describeTable": { clusterArn: s("arn:aws:dsql:us-east-1:123456789012:cluster/abc"), databaseRole: s("admin"), schema: s("public"), tableName: s("t") },
  "dsql.waitForJob": { clusterArn: s("arn:aws:dsql:us-east-1:123456789012:cluster/abc"), databaseRole: s("admin"), jobId: s("${idx.jobId}"), pollIntervalMs: i("1000") },
};
