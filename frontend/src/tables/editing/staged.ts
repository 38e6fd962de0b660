import type { TableSchema } from "../../lib/ipc/types/tables";
import type { ItemTypes } from "./attributeTypes";
import { itemValuesEqual } from "./equality";

export type StagedOperation = "Update" | "Delete";

// One pending change of one item, keyed by its row key on the tab.
export interface StagedChange {
  operationType: StagedOperation;
  originalData?: Record<string, unknown>;
  updatedData?: Record<string, unknown>;
  // The DynamoDB type marks `originalData` was loaded with (sets, binary),
  // so that a write keeps each attribute's type.
  originalTypes?: ItemTypes;
  tableArn: string;
  profileName: string;
  schema: TableSchema;
}

export type StagedChanges = Record<string, StagedChange>;

// An "Update" that leaves the item as loaded is no change at all.
export function isRealChange(change: StagedChange): boolean {
  if (change.operationType === "Delete") return true;
  return !itemValuesEqual(change.originalData, change.updatedData);
}

// The staged changes with `changes` merged in: a later change of a row
// replaces the earlier one (a delete replaces an update), and a change that
// is no change drops the row.
export function mergeStaged(current: StagedChanges, changes: StagedChanges): StagedChanges {
  const next: StagedChanges = { ...current };
  for (const [rowKey, change] of Object.entries(changes)) {
    if (isRealChange(change)) next[rowKey] = change;
    else delete next[rowKey];
  }
  return next;
}

export function realChangeCount(changes: StagedChanges): number {
  return Object.values(changes).filter(isRealChange).length;
}
