import { useId, useRef, useState } from "react";

import { referencedTokens } from "../values/aliases";
import { useRevealField } from "../values/reveal";

import { ListGroup } from "./groups";
import type { FormContext } from "./nodes";
import { OperationField } from "./OperationField";
import type { ValueMap, WexlValue } from "../values/types";
import { isMapValue } from "../values/types";
import type { FieldOption, FieldSpec } from "./fieldRules";
import { aliases, field, has, note, section, textOf, type FormNode, type KindForm } from "./nodes";
import { DsqlParameterList, DsqlStatements, RetryOnConflict, SqlField } from "./dsqlFields";

const opts = (...pairs: [string, string][]): FieldOption[] => pairs.map(([value, label]) => ({ value, label }));

const CAPACITY = field("returnConsumedCapacity", "Consumed capacity", { options: opts(["none", "None"], ["total", "Total"], ["indexes", "By index"]) });
const returnValues = (values: string[]) =>
  field("returnValues", "Return values", { options: values.map((v) => ({ value: v, label: v.replaceAll("-", " ") })) });
const CONSISTENT = field("consistentRead", "Consistent read", {
  kind: "boolean",
  templatable: false,
  help: "Use strongly consistent reads when supported by the selected table or index.",
});
const condition = (required = false): FormNode[] => [
  field("conditionExpression", "Condition expression", { multiline: true, required }),
  aliases(true),
];
const filter: FormNode[] = [field("filterExpression", "Filter expression", { multiline: true }), aliases(true)];
const projection = (help?: string): FormNode[] => [field("projectionExpression", "Projection expression", help ? { help } : {}), aliases(false)];
const KEY = (required = true, label = "Key"): FormNode => field("keyValues", label, { kind: "map", required });
const PROJECTION_HELP = "Use #name placeholders for attribute names, then define them in the attribute name aliases.";
const PAGE_LIMIT = field("limit", "Limit per call", { kind: "integer", help: "Maximum items evaluated in each service call, before filtering." });
const MAX_PAGES = field("maxPages", "Maximum pages", { kind: "integer", help: "Defaults to one call. Set 0 to follow pages until exhausted." });
const pagination: FormNode = section("Pagination", [
  PAGE_LIMIT,
  MAX_PAGES,
  field("maxItems", "Maximum items", {
    kind: "integer",
    help: "Stop after at least this many items have been collected. The final page may take the total above this number.",
  }),
  field("exclusiveStartKey", "Start token or key", { kind: "value", help: "Use a previous lastEvaluatedKey token, a key map, or a whole-value reference." }),
]);

const CLAUSES = ["setExpression", "removeExpression", "addExpression", "deleteExpression"];
const UPDATE_EXPRESSION: FieldSpec = { name: "updateExpression", label: "Update expression", multiline: true, help: "For example: SET #count = #count + :one REMOVE legacy" };
const CLAUSE_SPECS: FieldSpec[] = [
  { name: "setExpression", label: "SET clause", multiline: true, help: "Assignments and calculations, with or without the SET keyword." },
  { name: "removeExpression", label: "REMOVE clause", multiline: true },
  { name: "addExpression", label: "ADD clause", multiline: true },
  { name: "deleteExpression", label: "DELETE clause", multiline: true },
];
type UpdateForm = "full" | "separate";
// Separate clauses when a clause is set and the full expression is not.
export const initialUpdateForm = (f: ValueMap): UpdateForm => (has(f, ...CLAUSES) && !has(f, "updateExpression") ? "separate" : "full");

export const updateSection: FormNode = { t: "custom", render: (c) => <UpdateSection {...c} /> };

// The update expression, either whole or as separate clauses. The choice
// only changes what is shown: switching keeps every text, and a field of the
// other form stays visible while it is set.
function UpdateSection(context: FormContext) {
  const { fields } = context;
  const [form, setForm] = useState<UpdateForm>(() => initialUpdateForm(fields));
  const name = useId();
  const both = has(fields, "updateExpression") && has(fields, ...CLAUSES);
  return (
    <section className="wexl-section" aria-label="Update">
      <h4>Update</h4>
      <div role="radiogroup" aria-label="Expression form">
        <span>Expression form</span>
        {(
          [
            ["full", "Full expression"],
            ["separate", "Separate clauses"],
          ] as const
        ).map(([value, label]) => (
          <label key={value}>
            <input type="radio" name={name} value={value} checked={form === value} onChange={() => setForm(value)} />
            {label}
          </label>
        ))}
      </div>
      <p className="wexl-note">Switching forms keeps existing text. Remove unused fields before running.</p>
      {both ? <p role="alert">Full expression and separate clauses cannot be combined. Remove the unused expression fields.</p> : null}
      {form === "full" || has(fields, "updateExpression") ? <OperationField {...UPDATE_EXPRESSION} {...context} /> : null}
      {CLAUSE_SPECS.map((spec) => (form === "separate" || has(fields, spec.name) ? <OperationField key={spec.name} {...spec} {...context} /> : null))}
    </section>
  );
}

// The projection of a query or scan, with a link to its name aliases (kept
// among the action's fields): it reveals the first name placeholder of the
// projection that has no alias, else the aliases map.
const queryProjection: FormNode[] = [
  field("projectionExpression", "Projection expression", { help: PROJECTION_HELP }),
  { t: "custom", render: (c) => <EditNameAliasesLink {...c} /> },
];

export function firstUnaliasedName(fields: ValueMap): string | undefined {
  const projection = textOf(fields, "projectionExpression") ?? "";
  const names = fields.expressionAttributeNames;
  const defined = isMapValue(names) ? names.value : {};
  return referencedTokens({ projectionExpression: { type: "string", value: projection } }).names.find((token) => !(token in defined));
}

function EditNameAliasesLink({ fields, path }: FormContext) {
  const reveal = useRevealField();
  const missing = firstUnaliasedName(fields);
  const target = `${path}.expressionAttributeNames${missing ? `.${missing}` : ""}`;
  return (
    <a
      href="#"
      className="wexl-link"
      onClick={(e) => {
        e.preventDefault();
        reveal(target);
      }}
    >
      Edit attribute name aliases
    </a>
  );
}

const EXECUTION_POLICY: FormNode = section("Execution policy", [
  field("onError", "On operation error", {
    templatable: false,
    options: opts(["stop", "Stop request"], ["continue", "Continue independent operations"], ["ignore", "Continue dependents without result"]),
  }),
  field("timeoutMs", "Operation timeout (ms)", { kind: "integer", templatable: false }),
]);

const TABLE_OVERRIDE = field("tableArn", "Table ARN", { target: "tableArn", help: "Omit the table override to use the transaction's default table." });
const ACTIONS = ["put", "update", "delete", "condition-check"];
const actionOf = (f: ValueMap) => textOf(f, "action");
const knownAction = (f: ValueMap) => ACTIONS.includes(actionOf(f) ?? "");
const isAction = (f: ValueMap, a: string) => !knownAction(f) || actionOf(f) === a;
const UPDATE_FIELDS = ["updateExpression", ...CLAUSES];

const transactionAction: FormNode[] = [
  field("action", "Action", { required: true, options: opts(["put", "Put item"], ["update", "Update item"], ["delete", "Delete item"], ["condition-check", "Check condition"]) }),
  TABLE_OVERRIDE,
  note("Choose an action or use an expression. All action fields remain available until its type is known.", (f) => !knownAction(f)),
  note("Fields from the previous action type are retained below. Remove any fields that do not apply.", (f) =>
    knownAction(f) &&
    ((actionOf(f) !== "put" && has(f, "item")) || (actionOf(f) === "put" && has(f, "keyValues")) || (actionOf(f) !== "update" && has(f, ...UPDATE_FIELDS))),
  ),
  { t: "field", spec: { name: "item", label: "Item", kind: "map", required: true }, when: (f) => isAction(f, "put") || has(f, "item") },
  { t: "field", spec: { name: "keyValues", label: "Key values", kind: "map", required: true }, when: (f) => !knownAction(f) || actionOf(f) !== "put" || has(f, "keyValues") },
  { ...updateSection, when: (f) => isAction(f, "update") || has(f, ...UPDATE_FIELDS) },
  field("conditionExpression", "Condition expression", { multiline: true }),
  aliases(true),
  field("returnValuesOnConditionCheckFailure", "Return values on condition failure", { options: opts(["none", "None"], ["all-old", "All old attributes"]) }),
];
const transactionGet: FormNode[] = [TABLE_OVERRIDE, field("keyValues", "Key values", { kind: "map", required: true }), ...projection()];

const transactionAlert = (name: string, noun: string): FormNode => ({
  t: "note",
  alert: true,
  text: (f) => {
    const list = f[name];
    if (list?.type !== "list") return undefined;
    const n = list.value.length;
    return n < 1 || n > 100 ? `A transaction requires 1 to 100 ${noun}; this list contains ${n}.` : undefined;
  },
});

const keyGroup = (name: string, label: string, required: boolean): FormNode => ({
  t: "map",
  name,
  label,
  required,
  children: [
    field("name", `${label} name`, { required: true }),
    field("type", `${label} type`, { required: true, options: opts(["S", "String"], ["N", "Number"], ["B", "Binary"]) }),
  ],
});
const throughput = (label: string): FormNode => ({
  t: "map",
  name: "provisionedThroughput",
  label,
  required: (f) => textOf(f, "billingMode") === "provisioned",
  when: (f) => {
    const mode = textOf(f, "billingMode");
    return mode === "provisioned" || has(f, "provisionedThroughput") || (mode !== undefined && mode !== "" && mode !== "pay-per-request");
  },
  children: [
    field("readCapacityUnits", "Read capacity units", { kind: "integer", required: true }),
    field("writeCapacityUnits", "Write capacity units", { kind: "integer", required: true }),
  ],
});
const projectionNode: FormNode = { t: "custom", render: (c) => <ProjectionField {...c} /> };

const GUARD: FormNode = {
  t: "map",
  name: "guard",
  label: "Table guards",
  children: [
    field("expectTableName", "Expected table name", { help: "The resolved table name must match exactly." }),
    field("expectItemCountAtMost", "Maximum reported item count", {
      kind: "integer",
      help: "Checks the item count reported by DescribeTable, which may differ from the current count.",
    }),
  ],
};

// ---- import source and export target ----

const SOURCE_FIELDS: Record<string, string[]> = {
  inline: ["items"],
  file: ["path", "format"],
  s3: ["objectArn", "bucket", "key", "profileName", "region", "format"],
  "dynamodb-table": ["tableArn", "profileName", "region", "filterExpression", "segments"],
};
const typeText = (f: ValueMap) => textOf(f, "type");
const typeKnown = (f: ValueMap, types: Record<string, string[]>) => (typeText(f) ?? "") in types;
const shownFor = (types: Record<string, string[]>, type: string, names: string[]) => (f: ValueMap) =>
  !typeKnown(f, types) || typeText(f) === type || has(f, ...names);
const foreignFields = (types: Record<string, string[]>) => (f: ValueMap) => {
  const type = typeText(f);
  if (!type || !(type in types)) return false;
  const own = new Set(types[type]);
  return Object.values(types).flat().some((name) => !own.has(name) && f[name] !== undefined);
};
const isSource = (...types: string[]) => (f: ValueMap) => types.includes(typeText(f) ?? "");

const importSource: FormNode[] = [
  field("type", "Source type", { required: true, options: opts(["inline", "Inline items"], ["file", "Local file"], ["s3", "S3 object"], ["dynamodb-table", "DynamoDB table"]) }),
  note(
    "Keep the fields required by each source type your expression may return. The resolved source is validated before any import writes.",
    (f) => f.type !== undefined && !typeKnown(f, SOURCE_FIELDS),
  ),
  note("Fields from another source type are retained below. Reset unused fields before running this source type.", foreignFields(SOURCE_FIELDS)),
  { t: "list", name: "items", label: "Inline items", element: "Item", elementKind: "map", template: () => ({ type: "map", value: {} }), when: shownFor(SOURCE_FIELDS, "inline", ["items"]) },
  field("path", "Source file path", { help: "Relative paths start in the request’s directory. Compressed files may use a .gz suffix." }, shownFor(SOURCE_FIELDS, "file", ["path"])),
  section(
    "S3 source",
    [field("objectArn", "S3 object ARN", { help: "Supply an object ARN, or both a bucket and key." }), field("bucket", "S3 bucket"), field("key", "S3 key")],
    shownFor(SOURCE_FIELDS, "s3", ["objectArn", "bucket", "key"]),
  ),
  section(
    "Source connection",
    [
      field("profileName", "Source profile", { target: "profile", help: "When omitted, uses the import operation's profile." }),
      field("region", "Source region", { help: "Region for the S3 source." }, (f) => !isSource("dynamodb-table")(f)),
      field("region", "Source region", { help: "If supplied, must match the source ARN region." }, (f) => isSource("dynamodb-table")(f) && has(f, "region")),
    ],
    (f) => !typeKnown(f, SOURCE_FIELDS) || isSource("s3", "dynamodb-table")(f) || has(f, "profileName", "region"),
  ),
  section(
    "Source table",
    [
      field("tableArn", "Source table ARN", { target: "tableArn", help: "The ARN identifies the source table and its region." }),
      field("filterExpression", "Filter expression", { multiline: true }),
      aliases(true),
      field("segments", "Source segments", { kind: "integer", help: "Parallel scan segments for the source table." }),
      note("Source and destination tables must differ."),
    ],
    shownFor(SOURCE_FIELDS, "dynamodb-table", ["tableArn", "filterExpression", "segments"]),
  ),
  field(
    "format",
    "Source format",
    {
      options: opts(["json", "JSON"], ["jsonl", "JSON Lines"], ["csv", "CSV"]),
      help: "When omitted, inferred from the file extension. CSV imports every nonempty cell as a string and omits empty cells.",
    },
    (f) => !typeKnown(f, SOURCE_FIELDS) || isSource("file", "s3")(f) || has(f, "format"),
  ),
];

const TARGET_FIELDS: Record<string, string[]> = { file: ["path", "format"], s3: ["bucket", "key", "region", "profileName", "format"] };
const exportTarget: FormNode[] = [
  field("type", "Target type", { required: true, options: opts(["file", "Local file"], ["s3", "S3 (reserved)"]) }),
  note(
    "Keep the fields required by each possible target. An unsupported resolved target fails before the export scans or writes.",
    (f) => f.type !== undefined && !typeKnown(f, TARGET_FIELDS),
  ),
  note("Fields from another target type are retained below. Reset unused fields before running this target type.", foreignFields(TARGET_FIELDS)),
  field(
    "path",
    "Output path",
    { help: "File or directory. Relative paths start in the request’s directory. Omit to use the app export directory and a generated filename." },
    shownFor(TARGET_FIELDS, "file", ["path"]),
  ),
  section(
    "S3 target",
    [
      field("bucket", "S3 bucket"),
      field("key", "S3 key"),
      field("region", "Target region"),
      field("profileName", "Target profile", { target: "profile" }),
      note("S3 export is reserved in WEXL 1.0 and is not supported by this runner. The target is preserved, and validation prevents this export from running.", isSource("s3")),
    ],
    shownFor(TARGET_FIELDS, "s3", ["bucket", "key", "region", "profileName"]),
  ),
  field("format", "Export format", {
    options: opts(["jsonl-gzip", "JSON Lines (gzip)"], ["jsonl", "JSON Lines"], ["json", "JSON"], ["csv", "CSV"], ["dynamodb-jsonl", "DynamoDB JSON Lines"]),
    help: "Defaults to JSON Lines (gzip). DynamoDB JSON Lines preserves DynamoDB types. Other formats convert sets to lists and binary to base64 text; CSV stores nested values as JSON text.",
  }),
];

const emptyMap = (): WexlValue => ({ type: "map", value: {} });
const s = (value: string): WexlValue => ({ type: "string", value });

// Each kind's action, output and execution concerns.
export const KIND_FORMS: Record<string, KindForm> = {
  "dynamodb.get": { action: [KEY(), CONSISTENT], output: [...projection(), CAPACITY], execution: [EXECUTION_POLICY] },
  "dynamodb.query": {
    action: [field("indexName", "Index name"), field("keyConditionExpression", "Key condition expression", { required: true, multiline: true }), ...filter, CONSISTENT],
    output: [...queryProjection, field("scanIndexForward", "Scan index forward", { kind: "boolean", help: "Defaults to ascending sort-key order. Set false for descending order." }), CAPACITY, pagination],
    execution: [EXECUTION_POLICY],
  },
  "dynamodb.scan": {
    action: [section("Scan", [field("indexName", "Index name"), ...filter, CONSISTENT])],
    output: [...queryProjection, CAPACITY, pagination],
    execution: [
      section("Parallel scan", [
        field("segment", "Segment", { kind: "integer", help: "Zero-based segment to scan. Set both segment fields together." }),
        field("totalSegments", "Total segments", { kind: "integer", help: "Number of segments in the complete parallel scan." }),
      ]),
      EXECUTION_POLICY,
    ],
  },
  "dynamodb.put": { action: [field("item", "Item", { kind: "map", required: true }), ...condition()], output: [returnValues(["none", "all-old"]), CAPACITY], execution: [EXECUTION_POLICY] },
  "dynamodb.update": {
    action: [KEY(), updateSection, ...condition()],
    output: [returnValues(["none", "all-old", "updated-old", "all-new", "updated-new"]), CAPACITY],
    execution: [EXECUTION_POLICY],
  },
  "dynamodb.delete": { action: [KEY(), ...condition()], output: [returnValues(["none", "all-old"]), CAPACITY], execution: [EXECUTION_POLICY] },
  "dynamodb.batchGet": {
    action: [
      { t: "list", name: "keys", label: "Keys", required: true, element: "Key", elementKind: "map", template: emptyMap },
      note("Add at least one key. Larger batches are split across service calls automatically."),
      CONSISTENT,
    ],
    output: [...projection(), CAPACITY],
    execution: [EXECUTION_POLICY],
  },
  "dynamodb.batchWrite": {
    action: [
      { t: "list", name: "puts", label: "Items to put", element: "Put item", elementKind: "map", template: emptyMap },
      { t: "list", name: "deletes", label: "Keys to delete", element: "Delete key", elementKind: "map", template: emptyMap },
      note("Add at least one item or key. Batches can contain more than 25 writes; each position has its own outcome, including duplicate entries."),
    ],
    output: [CAPACITY],
    execution: [EXECUTION_POLICY],
  },
  "dynamodb.transactWrite": {
    action: [
      note("1 to 100 actions, submitted together as one atomic transaction."),
      transactionAlert("actions", "actions"),
      { t: "list", name: "actions", label: "Actions", required: true, element: "Action", children: transactionAction, firstExpanded: 1, template: () => ({ type: "map", value: { action: s("put") } }) },
    ],
    output: [CAPACITY],
    execution: [section("Transaction options", [field("clientRequestToken", "Client request token", { help: "Use a stable token when retrying the same transaction." })]), EXECUTION_POLICY],
  },
  "dynamodb.transactGet": {
    action: [
      note("1 to 100 gets, with results returned in this order. Missing items retain their position as null."),
      transactionAlert("gets", "gets"),
      { t: "list", name: "gets", label: "Gets", required: true, element: "Get", children: transactionGet, firstExpanded: 1, template: emptyMap },
    ],
    output: [CAPACITY],
    execution: [EXECUTION_POLICY],
  },
  "dynamodb.executeStatement": {
    action: [
      field("statement", "PartiQL statement", { required: true, multiline: true, help: "Name tables in the statement. Use ? placeholders and ordered parameters for values." }),
      { t: "list", name: "parameters", label: "Parameters", element: "Parameter", elementKind: "value", template: () => s("") },
      CONSISTENT,
    ],
    output: [section("Pagination", [PAGE_LIMIT, MAX_PAGES, field("nextToken", "Next token")]), CAPACITY],
    execution: [EXECUTION_POLICY],
  },
  "dynamodb.describeTable": { action: [], output: [], execution: [EXECUTION_POLICY] },
  "dynamodb.listTables": {
    action: [],
    output: [section("Pagination", [field("limit", "Tables per page", { kind: "integer" }), field("maxPages", "Maximum pages", { kind: "integer", help: "Defaults to 0, which retrieves every page." })])],
    execution: [EXECUTION_POLICY],
  },
  "dynamodb.createTable": {
    action: [
      section("Primary key", [keyGroup("partitionKey", "Partition key", true), keyGroup("sortKey", "Sort key", false)]),
      section("Capacity", [field("billingMode", "Billing mode", { options: opts(["pay-per-request", "Pay per request"], ["provisioned", "Provisioned"]), help: "Defaults to pay per request." }), throughput("Table throughput")]),
      section("Secondary indexes", [
        {
          t: "list",
          name: "globalSecondaryIndexes",
          label: "Global secondary indexes",
          element: "Global secondary index",
          template: () => ({ type: "map", value: { name: s(""), partitionKey: { type: "map", value: { name: s(""), type: s("S") } }, projection: s("all") } }),
          children: [field("name", "Index name", { required: true }), keyGroup("partitionKey", "Partition key", true), keyGroup("sortKey", "Sort key", false), projectionNode, throughput("Index throughput")],
        },
        {
          t: "list",
          name: "localSecondaryIndexes",
          label: "Local secondary indexes",
          element: "Local secondary index",
          template: () => ({ type: "map", value: { name: s(""), sortKey: { type: "map", value: { name: s(""), type: s("S") } }, projection: s("all") } }),
          children: [field("name", "Index name", { required: true }), keyGroup("sortKey", "Sort key", true), projectionNode],
        },
      ]),
      section("Table settings", [
        {
          t: "map",
          name: "timeToLive",
          label: "Expiration after creation",
          children: [
            field("attribute", "TTL attribute", {
              required: true,
              help: "Enables expiration on this attribute after the table becomes active. This waits for the table even when Wait for active is disabled.",
            }),
          ],
        },
        field("tableClass", "Table class", { options: opts(["standard", "Standard"], ["standard-infrequent-access", "Standard, infrequent access"]) }),
        field("deletionProtection", "Deletion protection", { kind: "boolean" }),
        field("resourceTags", "Resource tags", { kind: "map", help: "AWS tag names and values. These are separate from operation labels." }),
      ]),
    ],
    output: [],
    execution: [
      section("Creation behavior", [
        field("ifNotExists", "Succeed if the table already exists", { kind: "boolean" }),
        field("waitForActive", "Wait for active table", { kind: "boolean", help: "Enabled by default. The operation timeout defaults to five minutes." }),
      ]),
      EXECUTION_POLICY,
    ],
  },
  "dynamodb.deleteTable": {
    action: [GUARD],
    output: [],
    execution: [
      section("Deletion behavior", [
        field("ifExists", "Succeed if the table is already absent", { kind: "boolean" }),
        field("waitForDeletion", "Wait for deletion", { kind: "boolean", help: "Enabled by default. The operation timeout defaults to five minutes." }),
      ]),
      EXECUTION_POLICY,
    ],
  },
  "dynamodb.truncate": {
    action: [section("Items to delete", [note("Deletes matching items and keeps the table. Without a filter, every item is in scope."), ...filter, GUARD])],
    output: [],
    execution: [
      section("Scan and delete", [
        field("segments", "Scan segments", { kind: "integer", help: "1 to 256. Leave unset to choose automatically." }),
        field("scanLimit", "Scan page size", { kind: "integer", help: "1 to 1,000 items per page. Defaults to 1,000." }),
        field("concurrency", "Concurrent workers", { kind: "integer", help: "Defaults to 8." }),
      ]),
      EXECUTION_POLICY,
    ],
  },
  "dynamodb.updateTimeToLive": {
    action: [
      section("Time to live", [
        field("attribute", "TTL attribute", { required: true }),
        field("ttlEnabled", "Enable expiration", { kind: "boolean", required: true, help: "Disabled turns off table expiration when this operation runs." }),
      ]),
    ],
    output: [],
    execution: [EXECUTION_POLICY],
  },
  "dynamodb.import": {
    action: [
      { t: "map", name: "source", label: "Import source", required: true, children: importSource },
      section("Source options", [
        field("conflictMode", "Existing items", {
          options: opts(["overwrite", "Overwrite"], ["skip-existing", "Skip existing"]),
          help: "Defaults to overwrite. Skip existing keeps items whose keys already exist.",
        }),
      ]),
    ],
    output: [],
    execution: [
      section("Import execution", [
        field("chunkSize", "Items per write", { kind: "integer", help: "1 to 25 items per write call. Defaults to 25." }),
        field("concurrency", "Write concurrency", { kind: "integer", help: "Concurrent write chunks, and source table segments scanned at once (at most 64). Defaults to 8." }),
        field("continueOnItemError", "Continue after item errors", {
          kind: "boolean",
          help: "Defaults to false. When enabled, the operation succeeds if at least one item was written; failed items remain in the outcome counts.",
        }),
        note("Preflight parses every item and checks keys and duplicates before writing. Any preflight issue stops the import."),
      ]),
      EXECUTION_POLICY,
    ],
  },
  "dynamodb.export": {
    action: [section("Export scope", filter)],
    output: [
      { t: "map", name: "target", label: "Export target", required: true, children: exportTarget },
      section("Export output", [
        field("projectionExpression", "Projection expression", { multiline: true }),
        field("snapshot", "Register as queryable snapshot", { kind: "boolean", help: "Defaults to false. Register the output in local snapshots and return its snapshot ID." }),
      ]),
    ],
    execution: [
      section("Export execution", [
        field("segments", "Scan segments", { kind: "integer", help: "Parallel scan segments. When omitted, the runner chooses the segment count." }),
        field("scanLimit", "Scan page size", { kind: "integer", help: "Items per scan page. Defaults to 1000." }),
      ]),
      EXECUTION_POLICY,
    ],
  },
  "athena.query": {
    action: [
      field("sql", "SQL", { required: true, multiline: true, help: "Submitted to Athena after WEXL expression resolution. SQL and execution parameters keep their authored text." }),
      { t: "list", name: "executionParameters", label: "Execution parameters", element: "Parameter", elementKind: "text", template: () => s("") },
      note("Parameters bind to ? placeholders in order. Enter SQL literals or expressions as text, including single quotes for strings, for example 'PAID', 100, or CAST('2026-09-01' AS DATE)."),
    ],
    output: [
      section("Query output", [
        field("outputLocation", "Result output location", { help: "S3 location, such as s3://bucket/prefix. Uses the request default when set, otherwise the workgroup's configured location." }),
        field("maxRows", "Rows to retrieve", { kind: "integer", help: "Defaults to 1000. 0 retrieves all rows. This limits result retrieval, not the data Athena scans or its cost." }),
      ]),
    ],
    execution: [
      section("Query execution", [
        field("clientRequestToken", "Client request token", { help: "Optional idempotency token." }),
        field("waitForCompletion", "Wait for completion", {
          kind: "boolean",
          help: "Defaults to true. When false, the operation succeeds after submission and returns the query identity and state without rows.",
        }),
        field("pollIntervalMs", "Poll interval (ms)", { kind: "integer", help: "Time between query status checks while waiting. Defaults to 1000 ms." }),
      ]),
      EXECUTION_POLICY,
    ],
  },
  "athena.listDatabases": { action: [], output: [], execution: [EXECUTION_POLICY] },
  "athena.listTables": { action: [field("expression", "Table name pattern", { help: "Pattern accepted by Athena ListTableMetadata." })], output: [], execution: [EXECUTION_POLICY] },
  "athena.describeTable": { action: [], output: [], execution: [EXECUTION_POLICY] },
  "dsql.query": {
    action: [{ t: "custom", render: (c) => <SqlField {...c} name="sql" label="SQL" info={DSQL_SQL_INFO} /> }, { t: "custom", render: (c) => <DsqlParameterList {...c} rowKind="Parameter" showAbout /> }],
    output: [],
    execution: [{ t: "custom", render: (c) => <RetryOnConflict {...c} what="operation" /> }],
  },
  "dsql.transaction": {
    action: [{ t: "custom", render: (c) => <DsqlStatements {...c} /> }],
    output: [],
    execution: [{ t: "custom", render: (c) => <RetryOnConflict {...c} what="transaction" /> }],
  },
  "dsql.listSchemas": { action: [], output: [], execution: [EXECUTION_POLICY] },
  "dsql.listTables": {
    action: [field("expression", "Table name pattern", { info: "A LIKE pattern for table names, for example pay%. Omit it to list every table in the schema." })],
    output: [],
    execution: [EXECUTION_POLICY],
  },
  "dsql.describeTable": { action: [], output: [], execution: [EXECUTION_POLICY] },
  "dsql.waitForJob": {
    action: [
      field("jobId", "Job ID", {
        required: true,
        info: "The job an asynchronous statement such as CREATE INDEX ASYNC returned, usually a reference to that operation's result.",
      }),
    ],
    output: [],
    execution: [field("pollIntervalMs", "Poll interval (ms)", { kind: "integer" }), EXECUTION_POLICY],
  },
};

export const DSQL_SQL_INFO =
  "Sent as written, in autocommit mode. Without parameters it can hold several statements, each with its own result; with parameters, exactly one. For dollar-quoted bodies use a tagged quote such as $fn$ … $fn$: a bare $$ is WEXL's escape for one $.";

// ---- projection of an index ----


function ProjectionField({ fields, path, onFields }: FormContext) {
  const value = fields.projection;
  const previousInclude = useRef<WexlValue | undefined>(isMapValue(value) ? value : undefined);
  if (isMapValue(value)) previousInclude.current = value;
  const choice = isMapValue(value) ? "include" : value?.type === "string" ? value.value : "";
  const options = opts(["all", "All attributes"], ["keys-only", "Keys only"], ["include", "Include attributes"]);
  return (
    <div data-field-path={`${path}.projection`}>
      {isMapValue(value) || value === undefined || (value.type === "string" && options.some((o) => o.value === value.value)) ? (
        <label>
          Projection<span aria-hidden="true">*</span>
          <select
            aria-label="Projection"
            value={choice}
            onChange={(e) => {
              const next = e.target.value;
              onFields({
                ...fields,
                projection: next === "include" ? previousInclude.current ?? { type: "map", value: { include: { type: "list", value: [] } } } : s(next),
              });
            }}
          >
            <option value="" disabled>
              Choose a value
            </option>
            {options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
      ) : (
        <OperationField fields={fields} path={path} onFields={onFields} name="projection" label="Projection" required options={options} />
      )}
      {isMapValue(value) ? (
        <ListGroup
          fields={value.value}
          path={`${path}.projection`}
          onFields={(inner) => onFields({ ...fields, projection: { type: value.type, value: inner } })}
          node={{ t: "list", name: "include", label: "Included attributes", required: true, element: "Attribute", elementKind: "text", template: () => s("") }}
        />
      ) : null}
    </div>
  );
}
