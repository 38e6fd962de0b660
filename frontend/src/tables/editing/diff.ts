import type { TableSchema } from "../../lib/ipc/types/tables";
import { childMark, isWholeMark, toWireValue, TypeKeepError, type ItemTypes, type TypeMark } from "./attributeTypes";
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

// One step of a path: a member name, or an index into a list.
type Segment = string | number;

// The SET and REMOVE clauses that turn `original` into `updated`. Maps are
// compared member by member and lists of the same length element by element
// (SET #n0[1] = :v0), so editing one nested value never rewrites its
// siblings; sets and binary values (`types`, the marks the item was loaded
// with) and lists whose length changed are written whole, each with its
// DynamoDB type. A null or missing new value removes a map member or an
// attribute; a null list element is written as null. Top-level key
// attributes are never written. Throws TypeKeepError (naming the attribute)
// for a value that could not keep its type.
export function diffItems(
  original: Record<string, unknown>,
  updated: Record<string, unknown>,
  schema: KeyNames,
  types: ItemTypes = {},
): ItemDiff {
  const keyNames = new Set([schema.pk.name, ...(schema.sk ? [schema.sk.name] : [])]);
  const sets: string[] = [];
  const removes: string[] = [];
  const names: Record<string, string> = {};
  const values: Record<string, unknown> = {};
  let nameCount = 0;
  let valueCount = 0;

  const record = (path: Segment[], value: unknown, mark: TypeMark | undefined): void => {
    let target = "";
    let shown = "";
    for (const segment of path) {
      if (typeof segment === "number") {
        target += `[${segment}]`;
        shown += `[${segment}]`;
        continue;
      }
      const placeholder = `#n${nameCount}`;
      nameCount += 1;
      names[placeholder] = segment;
      target += target === "" ? placeholder : `.${placeholder}`;
      shown += shown === "" ? segment : `.${segment}`;
    }
    const inList = typeof path[path.length - 1] === "number";
    if (value === undefined || (value === null && !inList)) {
      removes.push(target);
      return;
    }
    const wire = toWireValue(value, mark, shown);
    const placeholder = `:v${valueCount}`;
    valueCount += 1;
    values[placeholder] = wire;
    sets.push(`${target} = ${placeholder}`);
  };

  const compare = (left: unknown, right: unknown, path: Segment[], mark: TypeMark | undefined): void => {
    if (isPlainObject(left) && isPlainObject(right) && !isWholeMark(mark)) {
      walk(left, right, path, mark);
    } else if (Array.isArray(left) && Array.isArray(right) && left.length === right.length && !isWholeMark(mark)) {
      for (let index = 0; index < left.length; index += 1) {
        compare(left[index], right[index], [...path, index], childMark(mark, index));
      }
    } else if (!itemValuesEqual(left, right)) {
      if (Array.isArray(left) && Array.isArray(right) && mark !== undefined && typeof mark === "object") {
        // Which element a set or binary value inside the list belongs to is
        // no longer known once elements came or went.
        throw new TypeKeepError(
          `Attribute '${displayPath(path)}' holds sets or binary values and its length changed; change its elements in place, or remove and add it again`,
        );
      }
      record(path, right, mark);
    }
  };

  const walk = (before: Record<string, unknown>, after: Record<string, unknown>, path: Segment[], mark: TypeMark | undefined): void => {
    const keys = [...Object.keys(before)];
    for (const key of Object.keys(after)) if (!Object.hasOwn(before, key)) keys.push(key);
    for (const key of keys) {
      if (path.length === 0 && keyNames.has(key)) continue;
      const left = Object.hasOwn(before, key) ? before[key] : undefined;
      const right = Object.hasOwn(after, key) ? after[key] : undefined;
      compare(left, right, [...path, key], childMark(mark, key));
    }
  };
  walk(original, updated, [], types);

  const diff: ItemDiff = { hasChanges: sets.length > 0 || removes.length > 0 };
  if (sets.length > 0) diff.set_expression = sets.join(", ");
  if (removes.length > 0) diff.remove_expression = removes.join(", ");
  if (nameCount > 0) diff.expression_attribute_names = names;
  if (valueCount > 0) diff.expression_attribute_values = values;
  return diff;
}

function displayPath(path: Segment[]): string {
  return path.map((segment, index) => (typeof segment === "number" ? `[${segment}]` : index === 0 ? segment : `.${segment}`)).join("");
}
