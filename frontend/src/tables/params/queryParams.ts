import { BASE_TABLE, keyOf, type QueryParams, type ScanParams, type TableSchema } from "../../lib/ipc/types/tables";

// The parameters as they are sent and compared: the index named, the sort
// key's fields only where the chosen key has a sort key and a value was
// entered, the end value only for "between".
export function normaliseQueryParams(params: QueryParams, schema: TableSchema | null): QueryParams {
  const next: QueryParams = { ...params, indexName: params.indexName ?? BASE_TABLE };
  const hasSortKey = schema ? keyOf(schema, next.indexName).sk !== null : params.sk !== undefined;
  if (!hasSortKey) {
    delete next.sk;
    delete next.skOperation;
    delete next.skValue2;
    delete next.scanIndexForward;
    return next;
  }
  next.scanIndexForward = params.scanIndexForward ?? true;
  if (next.sk && next.sk.value !== "") {
    next.skOperation = next.skOperation ?? "equals";
    if (next.skOperation !== "between") delete next.skValue2;
  } else {
    delete next.sk;
    delete next.skOperation;
    delete next.skValue2;
  }
  return next;
}

// Two queries read the same rows exactly when their keys are equal.
export function queryComparisonKey(params: QueryParams, schema: TableSchema | null): string {
  const normal = normaliseQueryParams(params, schema);
  return JSON.stringify({
    indexName: normal.indexName,
    pk: normal.pk,
    sk: normal.sk,
    skOperation: normal.skOperation,
    skValue2: normal.skValue2,
    filterExpression: normal.filterExpression,
    filterConditions: normal.filterConditions,
    scanIndexForward: normal.scanIndexForward,
  });
}

// The scan's "params" argument, or undefined when it would carry nothing:
// no index, no filter and no rows.
export function scanParamsToSend(params: ScanParams | null | undefined): ScanParams | undefined {
  if (!params) return undefined;
  const sent = params.filterExpression !== undefined || params.indexName !== undefined || (params.filterConditions?.length ?? 0) > 0;
  return sent ? params : undefined;
}
