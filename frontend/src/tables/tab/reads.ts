import type { IpcClient } from "../../lib/ipc/client";
import { rememberPageTypes } from "../editing/attributeTypes";
import { keeps } from "../filter/expression";
import { queryComparisonKey, normaliseQueryParams, scanParamsToSend } from "../params/queryParams";
import { makeParentId, type PagedReadKind } from "../parentId";
import type { FilterCondition, QueryParams, ScanParams, TableSchema } from "../../lib/ipc/types/tables";

// The table tab's reads: cache keys, command arguments and the loaded view.

export interface DynamoTablePage {
  items: Record<string, unknown>[];
  // Per item, the DynamoDB types plain JSON cannot show (sets, binary).
  itemTypes?: unknown[];
  lastEvaluatedKey?: string | null;
}

// The scan parameters that change what is read. A filter row that filters
// nothing yet (no attribute, or a value still to be typed: the scan form
// opens with such a row) neither changes the cache key nor goes to the back
// end, so typing one reads nothing.
export function effectiveScanParams(params: ScanParams | null | undefined): ScanParams | undefined {
  if (!params) return undefined;
  const next: ScanParams = { ...params };
  const rows = (params.filterConditions ?? []).filter(keeps);
  if (rows.length > 0) next.filterConditions = rows;
  else delete next.filterConditions;
  if (next.filterExpression === undefined) delete next.filterExpression;
  if (next.indexName === undefined) delete next.indexName;
  return scanParamsToSend(next);
}

export function schemaCacheKey(tableArn: string, profile: string): unknown[] {
  return ["table-schema", tableArn, profile];
}

export function scanCacheKey(tableArn: string, profile: string, scanParams: ScanParams | null | undefined): unknown[] {
  const params = effectiveScanParams(scanParams);
  return [
    "table-scan",
    tableArn,
    profile,
    params?.indexName ?? "base",
    params?.filterExpression ? JSON.stringify(params.filterExpression) : "{}",
    params?.filterConditions ? JSON.stringify(params.filterConditions) : "{}",
  ];
}

export function queryCacheKey(tableArn: string, profile: string, params: QueryParams, schema: TableSchema | null): unknown[] {
  return ["table-query", tableArn, profile, queryComparisonKey(params, schema)];
}

// A query reads only once it has a partition key value.
export function queryIsReady(params: QueryParams | null | undefined): params is QueryParams {
  return Boolean(params && params.pk && params.pk.value !== "");
}

interface PageArgsBase {
  profileName: string;
  tableArn: string;
  parentId: string;
  tabId: string;
  exclusiveStartKey?: string | undefined;
}

export function scanPageArgs(base: PageArgsBase, scanParams: ScanParams | null | undefined): Record<string, unknown> {
  const args: Record<string, unknown> = {
    profileName: base.profileName,
    tableArn: base.tableArn,
    parentId: base.parentId,
    tabId: base.tabId,
    flowId: "table-scan",
  };
  const params = effectiveScanParams(scanParams);
  if (params) args.params = params;
  if (base.exclusiveStartKey) args.exclusiveStartKey = base.exclusiveStartKey;
  return args;
}

export function queryPageArgs(base: PageArgsBase, params: QueryParams, schema: TableSchema | null): Record<string, unknown> {
  const args: Record<string, unknown> = {
    profileName: base.profileName,
    tableArn: base.tableArn,
    params: normaliseQueryParams(params, schema),
    parentId: base.parentId,
    tabId: base.tabId,
    flowId: "table-query",
  };
  if (base.exclusiveStartKey) args.exclusiveStartKey = base.exclusiveStartKey;
  return args;
}

// The reads themselves. A tab record without a table or a profile (or a page
// asked for before the schema is known) fails here with a plain message for
// the error panel, instead of sending the back end an empty name.
export const SCHEMA_INPUTS_MISSING = "Table ARN and profile are required";
export const PAGE_INPUTS_MISSING = "Required parameters missing";

export async function readTableSchema(ipc: IpcClient, tableArn: string, profile: string, tabId: string): Promise<TableSchema> {
  if (!tableArn || !profile) throw new Error(SCHEMA_INPUTS_MISSING);
  return (await ipc.invoke("get_table_schema", { tableArn, profileName: profile, tabId, flowId: "table-schema" })) as TableSchema;
}

function requirePageInputs(base: PageArgsBase, schema: TableSchema | null): void {
  if (!base.tableArn || !base.profileName || !schema) throw new Error(PAGE_INPUTS_MISSING);
}

export async function readScanPage(
  ipc: IpcClient,
  base: PageArgsBase,
  scanParams: ScanParams | null | undefined,
  schema: TableSchema | null,
): Promise<DynamoTablePage> {
  requirePageInputs(base, schema);
  return (await ipc.invoke("scan_dynamo_table_page", scanPageArgs(base, scanParams))) as DynamoTablePage;
}

export async function readQueryPage(ipc: IpcClient, base: PageArgsBase, params: QueryParams, schema: TableSchema | null): Promise<DynamoTablePage> {
  requirePageInputs(base, schema);
  return (await ipc.invoke("query_dynamo_table_page", queryPageArgs(base, params, schema))) as DynamoTablePage;
}

// The cursor of the next page, when there is one.
export function nextPageCursor(page: DynamoTablePage): string | undefined {
  return typeof page.lastEvaluatedKey === "string" && page.lastEvaluatedKey !== "" ? page.lastEvaluatedKey : undefined;
}

export interface LoadedView {
  rows: Record<string, unknown>[];
  columns: string[];
}

const collator = new Intl.Collator();

// The rows of every loaded page in order, and the union of their
// attributes: partition key, sort key, then the others in locale order.
export function loadedView(pages: readonly DynamoTablePage[], schema: Pick<TableSchema, "pk" | "sk"> | null): LoadedView {
  const rows: Record<string, unknown>[] = [];
  const seen = new Set<string>();
  for (const page of pages) {
    // The rows as the cache holds them (a re-read may hand back copies), each
    // with its type marks remembered beside it for the writes.
    rememberPageTypes(page.items, page.itemTypes);
    for (const row of page.items) {
      rows.push(row);
      for (const name of Object.keys(row)) seen.add(name);
    }
  }
  const pk = schema?.pk.name;
  const sk = schema?.sk?.name;
  const rank = (name: string): number => (name === pk ? 0 : name === sk ? 1 : 2);
  const columns = [...seen].sort((a, b) => rank(a) - rank(b) || collator.compare(a, b));
  return { rows, columns };
}

// The toolbar's item count.
export function itemCountText(count: number): string {
  return `${count.toLocaleString("en-US")} ${count === 1 ? "item" : "items"}`;
}

// The parent id of each page read: a new one whenever a first page is read
// (a load or a refresh), reused by the pages that follow it.
export class PagedReadParents {
  private readonly current = new Map<string, string>();

  constructor(private readonly make: (kind: PagedReadKind, key: readonly unknown[]) => string = makeParentId) {}

  forPage(kind: PagedReadKind, key: readonly unknown[], firstPage: boolean): string {
    const id = JSON.stringify(key);
    const known = this.current.get(id);
    if (!firstPage && known !== undefined) return known;
    const made = this.make(kind, key);
    this.current.set(id, made);
    return made;
  }
}
