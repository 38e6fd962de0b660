// How a row reads in the console: a tag, a headline, metadata items, a
// level and a cause.

import { callErrorCause, logCause } from "./cause";
import { pageOperation } from "./merge";
import type { ActivityRow, AwsCallRecord, LogLine } from "./types";
import { keyOf, type TableSchema } from "../lib/ipc/types/tables";

// The loaded key schema of a table, when the window holds one: a query
// names the keys of the table or index it read ("user u7", not "pk u7").
export type SchemaLookup = (tableArn: string) => TableSchema | null;
import { isRecord, nonBlank, numberOf, numberText } from "./values";

export interface MetaItem {
  key: string;
  label?: string;
  value: string;
  strong?: boolean;
}

export interface ActivityDescription {
  tag: string;
  headline: string;
  // "sql": monospace, at most two lines; otherwise one line.
  headlineStyle?: "sql";
  metadata: MetaItem[];
  level: string;
  cause: string | null;
}

const SERVICE_LABELS: Record<string, string> = {
  dynamodb: "DynamoDB",
  athena: "Athena",
  dsql: "Aurora DSQL",
  sso: "SSO",
  ssoOidc: "SSO OIDC",
  signIn: "AWS Login",
  sts: "STS",
  s3: "S3",
  unknown: "AWS",
};

export function serviceLabel(service: unknown): string {
  if (typeof service !== "string" || service === "") return "AWS";
  return SERVICE_LABELS[service] ?? service;
}

// The local time of day, "HH:MM:SS".
export function timeOfDay(ms: number): string {
  const date = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// Exact text of a shown value: numbers with their digits as received.
export function valueText(value: unknown): string {
  if (value === null || value === undefined) return "";
  const digits = numberText(value);
  if (digits !== null) return digits;
  if (isRecord(value) && "value" in value) return valueText(value.value);
  if (Array.isArray(value)) return value.map(valueText).join(", ");
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

function present(value: unknown): boolean {
  return value !== null && value !== undefined && !(typeof value === "string" && value.trim() === "");
}

function hasValue(value: unknown): boolean {
  if (isRecord(value) && "value" in value) return present(value.value);
  return present(value);
}

// The texts of the enabled, complete filter conditions; without conditions,
// "Filter: " and the filter expression's text.
export function filterTexts(params: unknown): string[] {
  if (!isRecord(params)) return [];
  const conditions = Array.isArray(params.filterConditions) ? params.filterConditions : [];
  const texts: string[] = [];
  for (const condition of conditions) {
    if (!isRecord(condition) || condition.enabled === false) continue;
    const attribute = typeof condition.attribute === "string" ? condition.attribute.trim() : "";
    if (attribute === "") continue;
    const value = condition.value;
    const value2 = condition.value2;
    const v = valueText(value);
    switch (condition.operator) {
      case "equals":
      case "not_equals":
      case "less_than":
      case "greater_than":
      case "less_than_equals":
      case "greater_than_equals": {
        if (!hasValue(value)) break;
        const symbol = {
          equals: "=",
          not_equals: "!=",
          less_than: "<",
          greater_than: ">",
          less_than_equals: "<=",
          greater_than_equals: ">=",
        }[condition.operator];
        texts.push(`${attribute} ${symbol} ${v}`);
        break;
      }
      case "between":
        if (hasValue(value) && hasValue(value2)) texts.push(`${attribute} between ${v} and ${valueText(value2)}`);
        break;
      case "in": {
        const values = Array.isArray(condition.values) ? condition.values.filter(hasValue) : [];
        if (values.length > 0) texts.push(`${attribute} in [${values.map(valueText).join(", ")}]`);
        break;
      }
      case "contains":
      case "begins_with":
        if (hasValue(value)) texts.push(`${attribute} ${condition.operator} ${v}`);
        break;
      case "exists":
      case "not_exists":
        texts.push(`${attribute} ${condition.operator}`);
        break;
      case "size":
        if (hasValue(value)) texts.push(`size(${attribute}) = ${v}`);
        break;
      default:
        break;
    }
  }
  if (conditions.length === 0) {
    const expression = isRecord(params.filterExpression) ? params.filterExpression.expression : params.filterExpression;
    if (nonBlank(expression)) texts.push(`Filter: ${expression}`);
  }
  return texts;
}

function durationItem(value: unknown): MetaItem[] {
  const text = numberText(value);
  return text === null ? [] : [{ key: "time", label: "time", value: `${text}ms` }];
}

function atItem(ms: number, show: boolean): MetaItem[] {
  return show ? [{ key: "at", label: "at", value: timeOfDay(ms) }] : [];
}

function countItem(key: string, value: unknown): MetaItem[] {
  const text = numberText(value);
  return text === null ? [] : [{ key, label: key, value: text }];
}

// "batchWrite" gives "BATCH WRITE".
export function operationTag(operationType: string): string {
  return operationType.replace(/([A-Z])/g, " $1").trim().toUpperCase();
}

function spacedTitle(operationType: string): string {
  const spaced = operationType.replace(/([A-Z])/g, " $1").trim().toLowerCase();
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export function logParams(log: LogLine): Record<string, unknown> | null {
  const params = log.details?.params;
  return isRecord(params) ? params : null;
}

export function isQueryLine(log: LogLine): boolean {
  const params = logParams(log);
  return pageOperation(log) !== null && params !== null && isRecord(params.pk);
}

export function isSqlLine(log: LogLine): boolean {
  return log.group?.type === "sql" && log.details?.type === "sqlOperation";
}

export function oneLineSql(sql: unknown): string {
  return typeof sql === "string" ? sql.replace(/\s+/g, " ").trim() : "";
}

function sqlSource(log: LogLine): string {
  const group = log.group;
  const name = nonBlank(group.tableName) ? group.tableName : (group.sourceType ?? "");
  return `${name} (${group.sourceId ?? ""})`;
}

// The description of a query or scan line (merged with `call` when given).
function describePage(log: LogLine, call: AwsCallRecord | null, timeMs: number, show: boolean, schemaOf?: SchemaLookup): ActivityDescription {
  const params = logParams(log) ?? {};
  const details = log.details;
  const filters = filterTexts(params);
  const indexName = params.indexName ?? details.indexName;
  const index: MetaItem[] = nonBlank(indexName) && indexName !== "base-table" ? [{ key: "index", label: "index", value: indexName }] : [];
  const counts = [
    ...countItem("items", details.itemsCount),
    ...countItem("scanned", details.scannedCount),
    ...(details.consumedCapacity ? countItem("cu", details.consumedCapacity.capacityUnits) : []),
    ...durationItem(log.durationMs ?? call?.durationMs),
    ...atItem(timeMs, show),
  ];
  const cause = callErrorCause(call?.error) ?? logCause(log);
  const level = log.level === "error" || call?.phase === "failed" ? "error" : log.level;
  if (isRecord(params.pk)) {
    const schema = nonBlank(log.group.arn) ? (schemaOf?.(log.group.arn) ?? null) : null;
    const keys = schema ? keyOf(schema, nonBlank(indexName) ? indexName : undefined) : null;
    const pkName = keys?.pk.name ?? "pk";
    const skName = keys?.sk?.name ?? "sk";
    let headline = `${pkName} ${valueText(params.pk)}`;
    if (hasValue(params.sk)) {
      const operation = nonBlank(params.skOperation) ? params.skOperation : "equals";
      headline +=
        operation === "between"
          ? ` · ${skName} between ${valueText(params.sk)} and ${valueText(params.skValue2)}`
          : ` · ${skName} ${operation} ${valueText(params.sk)}`;
    }
    const order: MetaItem[] =
      typeof params.scanIndexForward === "boolean"
        ? [{ key: "order", label: "order", value: params.scanIndexForward ? "ASC" : "DESC" }]
        : [];
    return {
      tag: "QUERY",
      headline,
      metadata: [...index, ...order, ...filters.map((text) => ({ key: "filter", value: text, strong: true })), ...counts],
      level,
      cause,
    };
  }
  return {
    tag: "SCAN",
    headline: filters[0] ?? "Table scan",
    metadata: [...index, ...filters.slice(1).map((text) => ({ key: "filter", value: text, strong: true })), ...counts],
    level,
    cause,
  };
}

function describeCall(call: AwsCallRecord, timeMs: number, show: boolean): ActivityDescription {
  const phase = typeof call.phase === "string" ? call.phase : "unknown";
  const code = call.error?.awsErrorCode;
  return {
    tag: "AWS",
    headline: `${serviceLabel(call.service)}.${call.operation ?? ""}`,
    metadata: [
      { key: "phase", value: phase, strong: phase === "failed" },
      ...durationItem(call.durationMs),
      ...(nonBlank(code) ? [{ key: "code", value: code, strong: true }] : []),
      ...atItem(timeMs, show),
    ],
    level: phase === "failed" ? "error" : "info",
    cause: callErrorCause(call.error),
  };
}

function describeLog(log: LogLine, timeMs: number, show: boolean): ActivityDescription {
  const details = log.details;
  if (isSqlLine(log)) {
    return {
      tag: "SQL",
      headline: oneLineSql(details.sql),
      headlineStyle: "sql",
      metadata: [
        { key: "source", label: "source", value: sqlSource(log), strong: true },
        ...countItem("rows", details.rowCount),
        ...countItem("limit", details.limit),
        ...(details.truncated === true ? [{ key: "truncated", value: "truncated", strong: true }] : []),
        ...durationItem(log.durationMs),
        ...atItem(timeMs, show),
      ],
      level: log.level,
      cause: logCause(log),
    };
  }
  const group = log.group;
  let headline: string;
  if (group.type === "table") headline = `Table ${String(group.arn ?? "").split("/").pop() ?? ""}`;
  else if (group.type === "auth") headline = `Profile ${group.profile ?? ""}`;
  else if (group.type === "config") headline = "Config";
  else if (group.type === "system") headline = "System";
  else if (group.type === "sql") headline = sqlSource(log);
  else headline = spacedTitle(log.operationType ?? "");
  return {
    tag: operationTag(log.operationType ?? ""),
    headline,
    metadata: [...durationItem(log.durationMs), ...atItem(timeMs, show)],
    level: log.level,
    cause: logCause(log),
  };
}

const PAGE_ITEM_KEYS = new Set(["items", "scanned", "cu", "time", "at"]);

export function describeActivity(row: ActivityRow, showTimestamps: boolean, schemaOf?: SchemaLookup): ActivityDescription {
  switch (row.kind) {
    case "awsCall":
      return describeCall(row.call, row.timeMs, showTimestamps);
    case "operationLog":
      return pageOperation(row.log) !== null
        ? describePage(row.log, null, row.timeMs, showTimestamps, schemaOf)
        : describeLog(row.log, row.timeMs, showTimestamps);
    case "mergedTableOperation":
      return describePage(row.log, row.call, row.timeMs, showTimestamps, schemaOf);
    case "groupedTableOperation": {
      const base = describePage(row.log, null, row.timeMs, false, schemaOf);
      const aggregate = row.aggregate;
      const childCause = row.children
        .map((child) => callErrorCause(child.call.error) ?? logCause(child.log))
        .find((cause) => cause !== null);
      return {
        ...base,
        metadata: [
          ...base.metadata.filter((item) => !PAGE_ITEM_KEYS.has(item.key)),
          { key: "pages", label: "pages", value: String(aggregate.pageCount), strong: true },
          { key: "items", label: "items", value: String(aggregate.totalItems) },
          { key: "scanned", label: "scanned", value: String(aggregate.totalScanned) },
          { key: "time", label: "time", value: `${aggregate.totalDurationMs}ms` },
          ...(aggregate.failedCount > 0 ? [{ key: "failed", label: "failed", value: String(aggregate.failedCount), strong: true }] : []),
          ...(aggregate.hasMorePages ? [{ key: "more", value: "more", strong: true }] : []),
          ...atItem(row.timeMs, showTimestamps),
        ],
        level: aggregate.failedCount > 0 ? "error" : row.log.level,
        cause: childCause ?? logCause(row.log),
      };
    }
  }
}

// One line per statement of an SQL run: the command tag without its numbers
// (else the kind upper-cased), the state or the rows, the commit outcome and
// the elapsed time, joined by " · ".
export function statementLines(statements: unknown): string[] {
  if (!Array.isArray(statements)) return [];
  return statements.filter(isRecord).map((statement) => {
    const parts: string[] = [];
    const tag = nonBlank(statement.command_tag ?? statement.commandTag)
      ? String(statement.command_tag ?? statement.commandTag).replace(/\d+/g, "").replace(/\s+/g, " ").trim()
      : String(statement.kind ?? "").toUpperCase();
    parts.push(tag);
    const state = statement.state;
    if (state === "failed") parts.push("failed");
    else if (state === "cancelled") parts.push("cancelled");
    else if (state === "not_run" || state === "notRun") parts.push("not run");
    else {
      const affected = numberOf(statement.rows_affected ?? statement.rowsAffected);
      const rows = numberOf(statement.row_count ?? statement.rowCount);
      if (affected !== null) parts.push(`${affected} ${affected === 1 ? "row" : "rows"} affected`);
      else if (rows !== null) parts.push(`${rows} ${rows === 1 ? "row" : "rows"}`);
    }
    const commit = statement.commit_status ?? statement.commitStatus;
    if (commit === "committed") parts.push("committed");
    else if (commit === "rolled_back" || commit === "rolledBack") parts.push("rolled back");
    else if (commit === "unknown") parts.push("outcome unknown");
    const elapsed = numberOf(statement.elapsed_ms ?? statement.elapsedMs);
    if (elapsed !== null && state !== "not_run" && state !== "notRun") {
      parts.push(elapsed < 1000 ? `${elapsed} ms` : `${(elapsed / 1000).toFixed(1)} s`);
    }
    return parts.join(" · ");
  });
}
