import { diffItems, type UpdateItemInput } from "./diff";
import { childMark, toWireValue, TypeKeepError, type ItemTypes } from "./attributeTypes";
import { changedKeyNames, KeyValueError, typedKeyValues } from "./keys";
import { isRealChange, type StagedChange, type StagedChanges } from "./staged";

export const TRANSACTION_LIMIT = 100;

export type BatchOperation =
  | { operation_type: "Update"; input: UpdateItemInput }
  | {
      operation_type: "Delete";
      input: {
        key_values: Record<string, unknown>;
        condition_expression?: string;
        expression_attribute_names?: Record<string, string>;
      };
    }
  | {
      operation_type: "Put";
      input: {
        item: Record<string, unknown>;
        condition_expression?: string;
        expression_attribute_names?: Record<string, string>;
      };
    };

export interface BatchWriteInput {
  table_arn: string;
  profile_name: string;
  operations: BatchOperation[];
}

export type CommitPlan = { inputs: BatchWriteInput[] } | { error: string };

// The guard placeholder; the diff's own names run "#n0", "#n1", ...
const KEY_NAME = "#pk";

function missing(change: StagedChange): string | undefined {
  if (!change.originalData) return `Staged ${change.operationType} operation is missing original data`;
  if (change.operationType === "Update" && !change.updatedData) {
    return `Staged ${change.operationType} operation is missing updated data`;
  }
  return undefined;
}

// The update of one loaded item, by key and diff. It is conditional on the
// item still existing, so an item deleted elsewhere since it was loaded is
// never re-created as a partial one.
export function updateInputFor(
  original: Record<string, unknown>,
  updated: Record<string, unknown>,
  schema: StagedChange["schema"],
  types: ItemTypes = {},
): UpdateItemInput & { hasChanges: boolean } {
  const { hasChanges, ...diff } = diffItems(original, updated, schema, types);
  return {
    key_values: typedKeyValues(original, schema),
    ...diff,
    expression_attribute_names: { ...diff.expression_attribute_names, [KEY_NAME]: schema.pk.name },
    condition_expression: `attribute_exists(${KEY_NAME})`,
    hasChanges,
  };
}

// The whole item as a Put writes it: keys typed by the schema, every other
// attribute with the DynamoDB type it was loaded with.
function wireItem(item: Record<string, unknown>, schema: StagedChange["schema"], types: ItemTypes): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(item)) {
    if (value === undefined) continue;
    out[name] = toWireValue(value, childMark(types, name), name);
  }
  return { ...out, ...typedKeyValues(item, schema) };
}

function operationsOf(change: StagedChange): BatchOperation[] {
  const original = change.originalData as Record<string, unknown>;
  const { schema } = change;
  const types = change.originalTypes ?? {};
  const guardNames = { [KEY_NAME]: schema.pk.name };
  // Every delete is conditional on the item being there, so a key that no
  // longer reaches it (or an item deleted elsewhere) fails the commit
  // instead of deleting nothing as if it had worked.
  const guardedDelete: BatchOperation = {
    operation_type: "Delete",
    input: { key_values: typedKeyValues(original, schema), condition_expression: `attribute_exists(${KEY_NAME})`, expression_attribute_names: guardNames },
  };
  if (change.operationType === "Delete") return [guardedDelete];
  const updated = change.updatedData as Record<string, unknown>;
  if (changedKeyNames(original, updated, schema).length > 0) {
    // A new key is a new item: delete the loaded one (still there) and put
    // the whole updated item where nothing is, in the same transaction.
    const item = wireItem(updated, schema, types);
    return [
      guardedDelete,
      {
        operation_type: "Put",
        input: { item, condition_expression: `attribute_not_exists(${KEY_NAME})`, expression_attribute_names: guardNames },
      },
    ];
  }
  const { hasChanges: _unused, ...input } = updateInputFor(original, updated, schema, types);
  return [{ operation_type: "Update", input }];
}

// The batch writes of the staged changes that are real changes: one input
// per table and profile in first-seen order. Everything is checked before
// any call: a refused change refuses the whole commit.
export function planCommit(staged: StagedChanges): CommitPlan {
  const inputs: BatchWriteInput[] = [];
  try {
    for (const change of Object.values(staged)) {
      if (!isRealChange(change)) continue;
      const problem = missing(change);
      if (problem) return { error: problem };
      let input = inputs.find((entry) => entry.table_arn === change.tableArn && entry.profile_name === change.profileName);
      if (!input) {
        input = { table_arn: change.tableArn, profile_name: change.profileName, operations: [] };
        inputs.push(input);
      }
      input.operations.push(...operationsOf(change));
    }
  } catch (error) {
    if (error instanceof KeyValueError || error instanceof TypeKeepError) return { error: error.message };
    throw error;
  }
  const tooLarge = inputs.find((input) => input.operations.length > TRANSACTION_LIMIT);
  if (tooLarge) return { error: `Cannot process more than ${TRANSACTION_LIMIT} operations for table ${tooLarge.table_arn}` };
  return { inputs };
}
