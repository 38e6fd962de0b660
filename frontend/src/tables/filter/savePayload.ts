import { BASE_TABLE, keyOf, type AttributeValue, type FilterExpression, type QueryParams, type SortKeyOperation, type TableSchema } from "../../lib/ipc/types/tables";

// What the query form hands to the dialog that saves it as a request
// document in a collection.
export interface SaveQueryPayload {
  type: "query";
  tableArn: string;
  profileName: string;
  filterExpression?: FilterExpression;
  keyCondition: {
    pk: AttributeValue;
    sk?: { value: AttributeValue; operation: SortKeyOperation; value2?: AttributeValue };
  };
  partitionKeyName: string;
  sortKeyName?: string;
  scanIndexForward?: boolean;
  indexName?: string;
}

export function saveQueryPayload(
  params: QueryParams,
  schema: TableSchema,
  tableArn: string,
  profileName: string,
  filterExpression: FilterExpression | undefined,
): SaveQueryPayload {
  const key = keyOf(schema, params.indexName);
  const payload: SaveQueryPayload = {
    type: "query",
    tableArn,
    profileName,
    keyCondition: { pk: params.pk },
    partitionKeyName: key.pk.name,
  };
  if (filterExpression) payload.filterExpression = filterExpression;
  if (key.sk) {
    if (params.sk && params.sk.value !== "" && params.skOperation) {
      payload.keyCondition.sk = { value: params.sk, operation: params.skOperation };
      if (params.skValue2) payload.keyCondition.sk.value2 = params.skValue2;
    }
    payload.sortKeyName = key.sk.name;
    payload.scanIndexForward = params.scanIndexForward ?? true;
  }
  if (params.indexName !== undefined && params.indexName !== BASE_TABLE) payload.indexName = params.indexName;
  return payload;
}
