import { diffItems, type UpdateItemInput } from "./diff";
import { changedKeyNames, firstLossyAttribute, KeyValueError, typedKeyValues } from "./keys";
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
): UpdateItemInput & { hasChanges: boolean } {
  const { hasChanges, ...diff } = diffItems(original, updated, schema);
  return {
    key_values: typedKeyValues(original, schema),
    ...diff,
    expression_attribute_names: { ...diff.expression_attribute_names, [KEY_NAME]: schema.pk.name },
    condition_expression: `attribute_exists(${KEY_NAME})`,
    hasChanges,
  };
}

function operationsOf(change: StagedChange): BatchOperation[] {
  const original = change.originalData as Record<string, unknown>;
  const { schema } = change;
  const guardNames = { [KEY_NAME]: schema.pk.name };
  if (change.operationType === "Delete") {
    return [{ operation_type: "Delete", input: { key_values: typedKeyValues(original, schema) } }];
  }
  const updated = change.updatedData as Record<string, unknown>;
  if (changedKeyNames(original, updated, schema).length > 0) {
    // A new key is a new item: delete the loaded one (still there) and put
    // the whole updated item where nothing is, in the same transaction.
    const lossy = firstLossyAttribute(updated, schema);
    if (lossy !== undefined) {
      throw new KeyValueError(
        `Cannot change the key of this item: attribute '${lossy}' holds a list, set, binary value, decimal or very large number that cannot be written back exactly`,
      );
    }
    const item = { ...updated, ...typedKeyValues(updated, schema) };
    return [
      {
        operation_type: "Delete",
        input: {
          key_values: typedKeyValues(original, schema),
          condition_expression: `attribute_exists(${KEY_NAME})`,
          expression_attribute_names: guardNames,
        },
      },
      {
        operation_type: "Put",
        input: { item, condition_expression: `attribute_not_exists(${KEY_NAME})`, expression_attribute_names: guardNames },
      },
    ];
  }
  const { hasChanges: _unused, ...input } = updateInputFor(original, updated, schema);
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
    if (error instanceof KeyValueError) return { error: error.message };
    throw error;
  }
  const tooLarge = inputs.find((input) => input.operations.length > TRANSACTION_LIMIT);
  if (tooLarge) return { error: `Cannot process more than ${TRANSACTION_LIMIT} operations for table ${tooLarge.table_arn}` };
  return { inputs };
}
