import { LosslessNumber } from "../../lib/ipc/json";
import { toDiagnostics, type EditorDiagnostic } from "../editor/model";
import { isPlainObject as isObject } from "../values/taggedJson";
import { isMapValue, type ValueMap, type WexlValue } from "../values/types";

// Runs of a request document as the front end shows them: the records the
// back end answers, what needs the user's approval, progress per operation,
// and the texts of the results panel. Secret values arrive already redacted
// and are shown as they come.

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const optText = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
const num = (value: unknown): number | undefined =>
  typeof value === "number" ? value : value instanceof LosslessNumber ? Number(value.toString()) : undefined;

export interface TableAction {
  name: string;
  kind: string;
  target: string;
  guard?: WexlValue | null;
}

export interface EndpointUse {
  operationName: string;
  operationKind: string;
  service: string;
  role: string;
  endpoint: string | null;
  profile?: string;
  region?: string;
  source: string;
}

export interface DsqlTarget {
  operationNames: string[];
  clusterArn: string | null;
  profile?: string;
  region?: string;
  databaseRole: string | null;
  isAdmin: boolean;
  route: string;
  tlsLevel: string;
}

export interface Preparation {
  preparationId: string;
  diagnostics: EditorDiagnostic[];
  // Said before the run; they do not stop it.
  warnings: EditorDiagnostic[];
  executionOrder: number[];
  tableActions: TableAction[];
  endpointUses: EndpointUse[];
  dsqlTargets: DsqlTarget[];
  connectionFields: unknown;
}

export interface RunProgress {
  phase: string;
  total?: number;
  completed?: number;
  currentOperation?: string;
  currentKind?: string;
  currentEndpoint?: string;
  currentEndpointUses?: EndpointUse[];
  currentItems?: { processed?: number; total?: number };
}

export interface RunError {
  code: string;
  message: string;
  details?: unknown;
  awsError?: unknown;
}

export interface Outcome {
  name: string;
  type: string;
  status: string;
  startedAt?: string;
  durationMs?: number;
  destructive?: boolean;
  endpoint?: string;
  endpointUses: EndpointUse[];
  warnings: string[];
  skipReason?: string;
  result?: WexlValue;
  error?: RunError;
  raw: unknown;
}

export interface RunResult {
  request: string;
  status: string;
  startedAt?: string;
  finishedAt?: string;
  outcomes: Outcome[];
  error?: RunError;
}

export function toEndpointUse(value: unknown): EndpointUse {
  const s = isObject(value) ? value : {};
  const out: EndpointUse = {
    operationName: text(s.operationName),
    operationKind: text(s.operationKind),
    service: text(s.service),
    role: text(s.role),
    endpoint: optText(s.endpoint) ?? null,
    source: text(s.source),
  };
  if (typeof s.profile === "string") out.profile = s.profile;
  if (typeof s.region === "string") out.region = s.region;
  return out;
}

const endpointList = (value: unknown) => (Array.isArray(value) ? value.map(toEndpointUse) : []);

export function toPreparation(value: unknown): Preparation {
  const s = isObject(value) ? value : {};
  return {
    preparationId: text(s.preparationId),
    diagnostics: toDiagnostics(s.diagnostics),
    warnings: toDiagnostics(s.warnings),
    executionOrder: Array.isArray(s.executionOrder) ? s.executionOrder.map(num).filter((n): n is number => n !== undefined) : [],
    tableActions: Array.isArray(s.tableActions)
      ? s.tableActions.filter(isObject).map((a) => ({
          name: text(a.name),
          kind: text(a.kind),
          target: text(a.target),
          ...(a.guard !== undefined ? { guard: a.guard as WexlValue | null } : {}),
        }))
      : [],
    endpointUses: endpointList(s.endpointUses),
    dsqlTargets: Array.isArray(s.dsqlTargets)
      ? s.dsqlTargets.filter(isObject).map((t) => ({
          operationNames: Array.isArray(t.operationNames) ? t.operationNames.map(text) : [],
          clusterArn: optText(t.clusterArn) ?? null,
          ...(typeof t.profile === "string" ? { profile: t.profile } : {}),
          ...(typeof t.region === "string" ? { region: t.region } : {}),
          databaseRole: optText(t.databaseRole) ?? null,
          isAdmin: t.isAdmin === true,
          route: text(t.route),
          tlsLevel: text(t.tlsLevel),
        }))
      : [],
    connectionFields: s.connectionFields,
  };
}

export function toProgress(value: unknown): RunProgress {
  const s = isObject(value) ? value : {};
  const out: RunProgress = { phase: text(s.phase) };
  const total = num(s.total);
  const completed = num(s.completed);
  if (total !== undefined) out.total = total;
  if (completed !== undefined) out.completed = completed;
  if (typeof s.currentOperation === "string") out.currentOperation = s.currentOperation;
  if (typeof s.currentKind === "string") out.currentKind = s.currentKind;
  if (typeof s.currentEndpoint === "string") out.currentEndpoint = s.currentEndpoint;
  if (Array.isArray(s.currentEndpointUses)) out.currentEndpointUses = endpointList(s.currentEndpointUses);
  if (isObject(s.currentItems)) {
    const items: { processed?: number; total?: number } = {};
    const processed = num(s.currentItems.processed);
    const itemTotal = num(s.currentItems.total);
    if (processed !== undefined) items.processed = processed;
    if (itemTotal !== undefined) items.total = itemTotal;
    out.currentItems = items;
  }
  return out;
}

function toError(value: unknown): RunError | undefined {
  if (!isObject(value)) return undefined;
  const out: RunError = { code: text(value.code), message: text(value.message) };
  if (value.details !== undefined) out.details = value.details;
  if (value.awsError !== undefined) out.awsError = value.awsError;
  return out;
}

export function toOutcome(value: unknown): Outcome {
  const s = isObject(value) ? value : {};
  const out: Outcome = {
    name: text(s.name),
    type: text(s.type),
    status: text(s.status),
    endpointUses: endpointList(s.endpointUses),
    warnings: Array.isArray(s.warnings) ? s.warnings.map(text) : [],
    raw: value,
  };
  if (typeof s.startedAt === "string") out.startedAt = s.startedAt;
  const duration = num(s.durationMs);
  if (duration !== undefined) out.durationMs = duration;
  if (typeof s.destructive === "boolean") out.destructive = s.destructive;
  if (typeof s.endpoint === "string") out.endpoint = s.endpoint;
  if (typeof s.skipReason === "string") out.skipReason = s.skipReason;
  if (isObject(s.result)) out.result = s.result as WexlValue;
  const error = toError(s.error);
  if (error) out.error = error;
  return out;
}

export function toRunResult(value: unknown): RunResult {
  const s = isObject(value) ? value : {};
  const out: RunResult = { request: text(s.request), status: text(s.status), outcomes: Array.isArray(s.outcomes) ? s.outcomes.map(toOutcome) : [] };
  if (typeof s.startedAt === "string") out.startedAt = s.startedAt;
  if (typeof s.finishedAt === "string") out.finishedAt = s.finishedAt;
  const error = toError(s.error);
  if (error) out.error = error;
  return out;
}

// Approval --------------------------------------------------------------

// A run asks first when it changes or drops tables, or when the request file
// itself names an endpoint to send credentials to.
export const needsApproval = (preparation: Preparation): boolean =>
  preparation.tableActions.length > 0 || preparation.endpointUses.some((use) => use.source === "documentOverride");

export const requestDefinedEndpoints = (preparation: Preparation): EndpointUse[] =>
  preparation.endpointUses.filter((use) => use.source === "documentOverride");

export interface GuardLines {
  guardText?: string;
  expectTableName?: string;
  expectItemCountAtMost?: string;
  other?: string;
}

function plain(value: WexlValue): unknown {
  switch (value.type) {
    case "null":
      return null;
    case "list":
      return value.value.map(plain);
    case "map":
    case "nativeMap":
      return Object.fromEntries(Object.entries(value.value).map(([k, v]) => [k, plain(v)]));
    default:
      return value.value;
  }
}

export function guardLines(guard: WexlValue | null | undefined): GuardLines | null {
  if (!guard || guard.type === "null") return null;
  if (guard.type === "string") return { guardText: guard.value };
  if (guard.type !== "map" && guard.type !== "nativeMap") return { other: JSON.stringify(plain(guard), null, 2) };
  const out: GuardLines = {};
  const { expectTableName, expectItemCountAtMost, ...rest } = guard.value;
  if (expectTableName) out.expectTableName = String(plain(expectTableName));
  if (expectItemCountAtMost) out.expectItemCountAtMost = String(plain(expectItemCountAtMost));
  if (Object.keys(rest).length > 0) out.other = JSON.stringify(plain({ type: "map", value: rest }), null, 2);
  return out;
}

// Endpoints and progress ----------------------------------------------------

const sameUse = (a: EndpointUse, b: EndpointUse) =>
  a.operationName === b.operationName && a.operationKind === b.operationKind && a.role === b.role && a.service === b.service;

export function mergeEndpoints(known: readonly EndpointUse[], incoming: readonly EndpointUse[]): EndpointUse[] {
  const out = [...known];
  for (const use of incoming) {
    const at = out.findIndex((kept) => sameUse(kept, use));
    if (at >= 0) out[at] = use;
    else out.push(use);
  }
  return out;
}

export type OperationRunState = "waiting" | "running" | "processed";

export function operationRunState(order: readonly string[], name: string, progress: RunProgress | null): OperationRunState {
  const position = order.indexOf(name);
  if (position < 0 || !progress) return "waiting";
  if (progress.currentOperation !== undefined) {
    if (progress.currentOperation === name) return "running";
    const current = order.indexOf(progress.currentOperation);
    return current >= 0 && position < current ? "processed" : "waiting";
  }
  return position < (progress.completed ?? 0) ? "processed" : "waiting";
}

const grouped = (n: number) => n.toLocaleString("en-US");

export function runningLine(progress: RunProgress | null, elapsedSeconds: number): string {
  let out = progress?.currentOperation
    ? `${progress.phase === "validating" ? "Checking" : "Running"} ${progress.currentOperation}`
    : "Request running";
  out += ` · ${elapsedSeconds}s`;
  if (progress && progress.total !== undefined) out += ` · ${progress.completed ?? 0}/${progress.total} complete`;
  const items = progress?.currentItems;
  if (items && items.processed !== undefined && items.total !== undefined) out += ` · ${grouped(items.processed)}/${grouped(items.total)} items`;
  if (progress?.currentEndpoint) out += ` · Endpoint ${progress.currentEndpoint}`;
  return out;
}

export function endpointLines(use: EndpointUse, progress: RunProgress | null): { source: string; what: string; endpoint: string; where: string } {
  const endpoint =
    use.endpoint ??
    (use.role === "operation" && progress?.currentOperation === use.operationName && progress.currentEndpoint
      ? progress.currentEndpoint
      : "Resolved during run");
  const where = [use.profile ? `Profile ${use.profile}` : "", use.region ? `Region ${use.region}` : ""].filter(Boolean).join(" · ");
  return {
    source: use.source === "documentOverride" ? "Request-defined" : "Saved profile",
    what: [use.operationKind, use.service, use.role].filter(Boolean).join(" · "),
    endpoint,
    where,
  };
}

export interface ClusterName {
  arn: string;
  profile?: string;
  name: string;
}

// Display names of the application state's DSQL clusters: the `Name` tag
// trimmed, else the identifier; clusters with neither are left out so the
// ARN's own identifier is shown instead.
export function clusterNames(clusters: ReadonlyArray<Record<string, unknown>>): ClusterName[] {
  const out: ClusterName[] = [];
  for (const cluster of clusters) {
    if (typeof cluster.arn !== "string" || cluster.arn === "") continue;
    const tags = isObject(cluster.tags) ? cluster.tags : {};
    const tagged = typeof tags.Name === "string" ? tags.Name.trim() : "";
    const name = tagged || (typeof cluster.identifier === "string" ? cluster.identifier : "");
    if (!name) continue;
    out.push({ arn: cluster.arn, ...(typeof cluster.profile === "string" ? { profile: cluster.profile } : {}), name });
  }
  return out;
}

export interface DsqlTargetParts {
  operations: string;
  cluster: string;
  role: string;
  // Route and TLS level.
  details: string[];
}

export function dsqlTargetParts(target: DsqlTarget, clusters: readonly ClusterName[] = []): DsqlTargetParts {
  let cluster: string;
  if (!target.clusterArn) cluster = "Cluster resolved during run";
  else {
    const known =
      clusters.find((c) => c.arn === target.clusterArn && c.profile === target.profile) ?? clusters.find((c) => c.arn === target.clusterArn);
    cluster = known?.name ?? /:cluster\/([^/]+)$/.exec(target.clusterArn)?.[1] ?? target.clusterArn;
    if (target.region) cluster += ` (${target.region})`;
  }
  const details: string[] = [];
  if (target.route === "privateLinkPrivateDns") details.push("PrivateLink");
  if (target.route === "privateLinkNoPrivateDns") details.push("PrivateLink (no private DNS)");
  if (target.tlsLevel === "verifyFull") details.push("TLS verified");
  if (target.tlsLevel === "require") details.push("TLS encrypt only");
  return { operations: target.operationNames.join(", "), cluster, role: target.databaseRole ?? "role resolved during run", details };
}

export function dsqlTargetLine(target: DsqlTarget, clusters: readonly ClusterName[] = []): string {
  const parts = dsqlTargetParts(target, clusters);
  return `${parts.operations}: ${[parts.cluster, parts.role, ...parts.details].join(" · ")}`;
}

// Results panel ---------------------------------------------------------

export const RESULTS_HEIGHT_KEY = "wexl.resultsPanel.height";
export const RESULTS_MIN_HEIGHT = 160;
export const RESULTS_DEFAULT_HEIGHT = 320;

export const maxResultsHeight = (innerHeight: number): number => Math.max(RESULTS_MIN_HEIGHT, Math.floor(innerHeight * 0.75));

export function clampResultsHeight(height: number, innerHeight: number): number {
  return Math.min(maxResultsHeight(innerHeight), Math.max(RESULTS_MIN_HEIGHT, height));
}

// The stored height as the panel opens with it.
export function storedResultsHeight(stored: string | null, innerHeight: number): number {
  const parsed = stored === null || stored.trim() === "" ? NaN : Number(stored);
  const height = Number.isFinite(parsed) && parsed > 0 ? parsed : RESULTS_DEFAULT_HEIGHT;
  return clampResultsHeight(height, innerHeight);
}

export type PanelPhase = "preparing" | "approval" | "running" | "idle";

// The run's status as its outcomes tell it. The runner calls a run that went
// on past a failed operation "partial"; when no operation succeeded there is
// nothing partial about it: it failed.
export function runStatus(result: RunResult): string {
  if (result.status !== "partial") return result.status;
  const succeeded = result.outcomes.some((outcome) => outcome.status === "success");
  const failed = result.outcomes.some((outcome) => outcome.status === "failed");
  return failed && !succeeded ? "failed" : result.status;
}

export function statusBadge(phase: PanelPhase, result: RunResult | null, hasError: boolean, hasState: boolean): string | null {
  if (phase === "preparing") return "Checking";
  if (phase === "approval") return "Awaiting approval";
  if (phase === "running") return "Running";
  if (result) return runStatus(result);
  if (hasError) return "Failed";
  if (hasState) return "Not run";
  return null;
}

export function liveLine(result: RunResult, historical: boolean): string {
  const shown = runStatus(result);
  const status = shown === "success" ? "Request succeeded." : shown === "partial" ? "Request completed with partial results." : "Request failed.";
  return `${historical ? "Previous run: " : ""}${status}`;
}

export function runDurationMs(result: RunResult): number | null {
  if (!result.startedAt || !result.finishedAt) return null;
  const ms = Date.parse(result.finishedAt) - Date.parse(result.startedAt);
  return Number.isFinite(ms) && ms >= 0 ? ms : null;
}

export const OUTCOME_BADGES: Record<string, string> = {
  success: "Success",
  partial: "Partial",
  failed: "Failed",
  skipped: "Skipped",
  unknown: "Unknown",
};

export const SKIP_LABELS: Record<string, string> = {
  disabled: "Disabled",
  "dependency-failed": "Dependency failed",
  "dependency-skipped": "Dependency skipped",
  stopped: "Stopped",
  "guard-failed": "Guard failed",
};

const counted = (n: number, noun: string) => `${grouped(n)} ${noun}${n === 1 ? "" : "s"}`;

export function mapOf(value: WexlValue | undefined): Record<string, WexlValue> | undefined {
  return isMapValue(value) ? value.value : undefined;
}

export function numberOf(value: WexlValue | undefined): number | undefined {
  if (!value) return undefined;
  if (value.type === "integer" || value.type === "decimal") return Number(value.value);
  if (value.type === "float") return value.value;
  return undefined;
}

export const textOf = (value: WexlValue | undefined): string | undefined => (value && value.type === "string" ? value.value : undefined);

function dsqlStatementSummary(statement: Record<string, WexlValue>): string {
  const columns = statement.columns;
  const rows = statement.rows;
  const rowCount = numberOf(statement.rowCount) ?? (rows && rows.type === "list" ? rows.value.length : 0);
  if (columns && columns.type === "list" && columns.value.length > 0) return `${counted(rowCount, "row")} returned`;
  const affected = numberOf(statement.rowsAffected);
  if (affected !== undefined) return `${counted(affected, "row")} affected`;
  return textOf(statement.commandTag) ?? "Statement completed";
}

// An error's message without the code it may begin with: an AWS error's
// message carries its code ("ResourceNotFoundException: Requested resource
// not found"), and the screens show the code beside it already.
export function messageAfterCode(code: string, message: string): string {
  return message.startsWith(`${code}: `) ? message.slice(code.length + 2) : message;
}

// What an operation works on, in words: its table, cluster or workgroup as
// the operation's fields name it (a template as written), or null when it
// names none. A failed operation's error shows it, so that "Requested
// resource not found" says which resource.
export function operationResource(fields: ValueMap): string | null {
  const text = (key: string): string | null => {
    const value = fields[key];
    return value && value.type === "string" && value.value !== "" ? value.value : null;
  };
  const afterSlash = (arn: string, kind: string) => (arn.includes("${") ? arn : arn.slice(arn.indexOf(`:${kind}/`) + kind.length + 2) || arn);
  const table = text("tableArn");
  if (table) return `table ${table.includes(":table/") ? afterSlash(table, "table") : table}`;
  const cluster = text("clusterArn");
  if (cluster) return `cluster ${cluster.includes(":cluster/") ? afterSlash(cluster, "cluster") : cluster}`;
  const workgroup = text("workgroup");
  if (workgroup) return `workgroup ${workgroup}`;
  return null;
}

export function outcomeSummary(outcome: Outcome, resource?: string | null): string {
  if (outcome.error && resource) return `${outcome.error.code}: ${messageAfterCode(outcome.error.code, outcome.error.message)} · ${resource}`;
  if (outcome.error) return `${outcome.error.code}: ${messageAfterCode(outcome.error.code, outcome.error.message)}`;
  if (outcome.status === "skipped") return "Operation skipped";
  const result = mapOf(outcome.result);
  if (outcome.type === "dsql.query" || outcome.type === "dsql.transaction") {
    const statements = result?.statements;
    const list = statements && statements.type === "list" ? statements.value : [];
    const attempts = numberOf(result?.attempts) ?? 1;
    let out = list.length === 1 && mapOf(list[0]) ? dsqlStatementSummary(mapOf(list[0])!) : counted(list.length, "statement");
    if (attempts > 1) out += ` · ${counted(attempts, "attempt")}`;
    return out;
  }
  if (outcome.type === "dsql.listSchemas" || outcome.type === "dsql.listTables") {
    const key = outcome.type === "dsql.listSchemas" ? "schemas" : "tables";
    const entries = result?.[key];
    return counted(entries && entries.type === "list" ? entries.value.length : 0, key.slice(0, -1));
  }
  if (outcome.type === "dsql.waitForJob") return `Job ${textOf(result?.state) ?? ""}`.trim();
  for (const [key, noun] of [["rows", "row"], ["items", "item"]] as const) {
    const entries = result?.[key];
    if (entries && entries.type === "list") return `${entries.value.length} ${noun}${entries.value.length === 1 ? "" : "s"} returned`;
  }
  if (outcome.type === "athena.query" && result?.queryExecutionId) return "Query submitted";
  if (!outcome.result) return "No data returned";
  return "Result available";
}

const ITEM_KEYS = ["consumedCapacity", "requestId"];
export const METADATA_KEYS: Record<string, readonly string[]> = {
  "dynamodb.query": ["count", "scannedCount", "pages", "lastEvaluatedKey", "consumedCapacity", "requestId"],
  "dynamodb.scan": ["count", "scannedCount", "pages", "lastEvaluatedKey", "consumedCapacity", "requestId"],
  "dynamodb.executeStatement": ["count", "pages", "nextToken", "requestId"],
  "dynamodb.batchGet": ["count", "consumedCapacity", "requestId"],
  "dynamodb.transactGet": ["count", "consumedCapacity", "requestId"],
  "dynamodb.get": ITEM_KEYS,
  "dynamodb.put": ITEM_KEYS,
  "dynamodb.update": ITEM_KEYS,
  "dynamodb.delete": ITEM_KEYS,
  "dynamodb.batchWrite": ITEM_KEYS,
  "dynamodb.transactWrite": ITEM_KEYS,
  "dynamodb.listTables": ["count", "requestId"],
  "dynamodb.describeTable": ["requestId"],
  "dynamodb.createTable": ["requestId"],
  "dynamodb.deleteTable": ["requestId"],
  "dynamodb.updateTimeToLive": ["requestId"],
  "athena.listDatabases": ["count", "requestId"],
  "athena.listTables": ["count", "requestId"],
  "athena.query": ["rowCount", "requestId"],
  "athena.describeTable": ["requestId"],
  "dsql.query": ["attempts", "elapsedMs"],
  "dsql.transaction": ["attempts", "elapsedMs"],
  "dsql.listSchemas": ["count"],
  "dsql.listTables": ["count"],
  "dsql.waitForJob": ["elapsedMs"],
};

// The result split into its metadata (the kind's keys) and the data shown.
export function splitResult(kind: string, result: WexlValue | undefined): { metadata: Record<string, WexlValue>; data: WexlValue | undefined } {
  const entries = mapOf(result);
  if (!entries) return { metadata: {}, data: result };
  const keys = METADATA_KEYS[kind] ?? [];
  const metadata: Record<string, WexlValue> = {};
  const data: Record<string, WexlValue> = {};
  for (const [key, value] of Object.entries(entries)) (keys.includes(key) ? metadata : data)[key] = value;
  return { metadata, data: { type: "map", value: data } };
}

const HUMAN: Record<string, string> = {
  requestId: "Request ID",
  queryExecutionId: "Query execution ID",
  awsRequestId: "AWS request ID",
  awsErrorCode: "AWS error code",
  httpStatus: "HTTP status",
};

export function humaniseKey(key: string): string {
  const known = HUMAN[key];
  if (known) return known;
  const spaced = key.replace(/([a-z0-9])([A-Z])/g, "$1 $2").replace(/_/g, " ").toLowerCase();
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

// Column names of a table: a repeated name gets "_2", "_3", …
export function uniqueColumnNames(names: readonly string[]): string[] {
  const used = new Set<string>();
  return names.map((name) => {
    let candidate = name;
    for (let n = 2; used.has(candidate); n++) candidate = `${name}_${n}`;
    used.add(candidate);
    return candidate;
  });
}

export const PAGE_SIZE = 50;

export function pageLabel(page: number, total: number, size = PAGE_SIZE): string {
  const first = total === 0 ? 0 : page * size + 1;
  const last = Math.min(total, (page + 1) * size);
  return `${first}–${last} of ${total}`;
}

// Table columns: the given ones first, then every other key in the order
// first met across the rows.
export function tableColumns(given: readonly string[], rows: readonly Record<string, unknown>[]): string[] {
  const out = [...given];
  for (const row of rows) for (const key of Object.keys(row)) if (!out.includes(key)) out.push(key);
  return out;
}

export interface DsqlFacts {
  commitLine?: { text: string; warning: boolean };
  endedLine?: string;
  codeLine?: string;
  detail?: string;
  hint?: string;
}

export function dsqlFacts(error: RunError): DsqlFacts | null {
  const details = isObject(error.details) ? error.details : null;
  if (!details) return null;
  const facts: DsqlFacts = {};
  const status = text(details.commitStatus);
  if (status === "unknown") facts.commitLine = { text: "May or may not have committed. Check the data before running this again.", warning: true };
  else if (status === "committed") facts.commitLine = { text: "Committed before the error.", warning: false };
  else if (status === "rolledBack" || status === "rolled-back") facts.commitLine = { text: "Rolled back. No changes were kept.", warning: false };
  const ended = num(details.transactionEndedAt);
  if (ended !== undefined)
    facts.endedLine = `Statement ${ended + 1} ended the transaction with its own COMMIT or ROLLBACK; later statements ran outside it.`;
  const aws = isObject(error.awsError) ? error.awsError : null;
  const sqlState = optText(details.sqlState) ?? (aws && aws.service === "dsql" ? optText(aws.awsErrorCode) : undefined);
  const index = num(details.statementIndex);
  const attempts = num(details.attempts);
  const parts = [
    sqlState ? `SQLSTATE ${sqlState}` : "",
    optText(details.dsqlCode) ?? "",
    index !== undefined ? `Statement ${index + 1}` : "",
    attempts !== undefined && attempts > 1 ? counted(attempts, "attempt") : "",
  ].filter(Boolean);
  if (parts.length > 0) facts.codeLine = parts.join(" · ");
  if (typeof details.detail === "string") facts.detail = details.detail;
  if (typeof details.hint === "string") facts.hint = `Hint: ${details.hint}`;
  return Object.keys(facts).length > 0 ? facts : null;
}
