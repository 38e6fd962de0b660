import type { TableSchema } from "../types";
import { isPlainObject, itemValuesEqual } from "./equality";

// The update of one item: snake_case as the table commands read it.
export interface UpdateItemInput {
  key_values: Record<string, unknown>;
  set_expression?: string;
  remove_expression?: string;
  expression_attribute_names?: Record<string, string>;
  expression_attribute_values?: Record<string, unknown>;
  condition_expression?: string;
}

export interface ItemDiff {
  set_expression?: string;
  remove_expression?: string;
  expression_attribute_names?: Record<string, string>;
  expression_attribute_values?: Record<string, unknown>;
  hasChanges: boolean;
}

type KeyNames = Pick<TableSchema, "pk" | "sk">;

// The SET and REMOVE clauses that turn `original` into `updated`. Plain
// objects are compared member by member, so editing one nested value never
// rewrites its siblings; arrays are compared whole. A null or missing new
// value removes the attribute. Top-level key attributes are never written.
export function diffItems(original: Record<string, unknown>, updated: Record<string, unknown>, schema: KeyNames): ItemDiff {
  const keyNames = new Set([schema.pk.name, ...(schema.sk ? [schema.sk.name] : [])]);
  const sets: string[] = [];
  const removes: string[] = [];
  const names: Record<string, string> = {};
  const values: Record<string, unknown> = {};
  let nameCount = 0;
  let valueCount = 0;

  const record = (path: string[], value: unknown): void => {
    if (path.length === 1 && keyNames.has(path[0] as string)) return;
    const placeholders = path.map((segment) => {
      const placeholder = `#n${nameCount}`;
      nameCount += 1;
      names[placeholder] = segment;
      return placeholder;
    });
    const target = placeholders.join(".");
    if (value === null || value === undefined) {
      removes.push(target);
      return;
    }
    const placeholder = `:v${valueCount}`;
    valueCount += 1;
    values[placeholder] = value;
    sets.push(`${target} = ${placeholder}`);
  };

  const walk = (before: Record<string, unknown>, after: Record<string, unknown>, path: string[]): void => {
    const keys = [...Object.keys(before)];
    for (const key of Object.keys(after)) if (!Object.hasOwn(before, key)) keys.push(key);
    for (const key of keys) {
      const left = Object.hasOwn(before, key) ? before[key] : undefined;
      const right = Object.hasOwn(after, key) ? after[key] : undefined;
      if (isPlainObject(left) && isPlainObject(right)) walk(left, right, [...path, key]);
      else if (!itemValuesEqual(left, right)) record([...path, key], right);
    }
  };
  walk(original, updated, []);

  const diff: ItemDiff = { hasChanges: sets.length > 0 || removes.length > 0 };
  if (sets.length > 0) diff.set_expression = sets.join(", ");
  if (removes.length > 0) diff.remove_expression = removes.join(", ");
  if (nameCount > 0) diff.expression_attribute_names = names;
  if (valueCount > 0) diff.expression_attribute_values = values;
  return diff;
}
