import type { AttributeValue, FilterCondition, FilterExpression } from "../../lib/ipc/types/tables";
import { isNumberText } from "../../lib/grid/numberText";
import { canonicalPath, hasWildcard } from "./path";

export const WILDCARD_MESSAGE =
  "Wildcard list paths are discovery hints. Replace [] with a numeric index like [0] before running this filter.";

const COMPARISONS: Record<string, string> = {
  equals: "=",
  not_equals: "<>",
  less_than: "<",
  greater_than: ">",
  less_than_equals: "<=",
  greater_than_equals: ">=",
};

function filled(value: AttributeValue | undefined): value is AttributeValue {
  return value !== undefined && value.value !== "";
}

// Whether a filter row filters anything: enabled, with an attribute and a
// value its operator can compare with.
export function keeps(row: FilterCondition): boolean {
  if (row.enabled === false || row.attribute.trim() === "") return false;
  const { value } = row;
  const boolean = value?.type === "boolean";
  switch (row.operator) {
    case "exists":
    case "not_exists":
      return true;
    case "between":
      return filled(value) && filled(row.value2) && !boolean && row.value2.type !== "boolean";
    case "in":
      return (row.values?.length ?? 0) > 0 && !boolean && !(row.values ?? []).some((item) => item.type === "boolean");
    case "size":
      // The size is compared as a number: only a numeric text can be one.
      return filled(value) && !boolean && isNumberText(value.value.trim());
    case "contains":
    case "begins_with":
      return filled(value) && value.type === "string";
    default:
      if (!(row.operator in COMPARISONS) || !filled(value)) return false;
      // A boolean is only equal or not; ordering it has no meaning.
      if (!boolean) return true;
      return (row.operator === "equals" || row.operator === "not_equals") && (value.value === "true" || value.value === "false");
  }
}

// The path text of the i-th kept row and the names it introduces. Names are
// always placeholders; a path that is not canonical (or still holds a
// wildcard) is the user's own expression text, checked by DynamoDB.
function pathText(attribute: string, i: number, names: Record<string, string>): string {
  const trimmed = attribute.trim();
  const elements = hasWildcard(trimmed) ? null : canonicalPath(trimmed);
  if (!elements) return trimmed;
  const nameCount = elements.filter((element) => element.kind === "name").length;
  if (nameCount === 1 && elements.length === 1) {
    names[`#attr${i}`] = trimmed;
    return `#attr${i}`;
  }
  let out = "";
  let j = 0;
  for (const element of elements) {
    if (element.kind === "index") {
      out += `[${element.index}]`;
    } else if (element.kind === "name") {
      const placeholder = `#attr${i}_${j}`;
      j += 1;
      names[placeholder] = element.name;
      out += out === "" ? placeholder : `.${placeholder}`;
    }
  }
  return out;
}

// The DynamoDB filter of the rows, or undefined when no row is complete.
export function buildFilterExpression(rows: readonly FilterCondition[]): FilterExpression | undefined {
  const kept = rows.filter(keeps);
  if (kept.length === 0) return undefined;
  const names: Record<string, string> = {};
  const values: Record<string, AttributeValue> = {};
  const clauses = kept.map((row, i) => {
    const p = pathText(row.attribute, i, names);
    const v = `:val${i}`;
    const value = row.value as AttributeValue;
    switch (row.operator) {
      case "exists":
        return `attribute_exists(${p})`;
      case "not_exists":
        return `attribute_not_exists(${p})`;
      case "between":
        values[v] = { ...value };
        values[`${v}b`] = { ...(row.value2 as AttributeValue) };
        return `${p} BETWEEN ${v} AND ${v}b`;
      case "in": {
        const placeholders = (row.values ?? []).map((item, m) => {
          values[`${v}_${m}`] = { ...item };
          return `${v}_${m}`;
        });
        return `${p} IN (${placeholders.join(", ")})`;
      }
      case "contains":
        values[v] = { ...value };
        return `contains(${p}, ${v})`;
      case "begins_with":
        values[v] = { ...value };
        return `begins_with(${p}, ${v})`;
      case "size":
        values[v] = { type: "number", value: value.value.trim() };
        return `size(${p}) = ${v}`;
      default:
        values[v] = { ...value };
        return `${p} ${COMPARISONS[row.operator]} ${v}`;
    }
  });
  return { expression: clauses.join(" AND "), expressionAttributeNames: names, expressionAttributeValues: values };
}

// The message shown under the rows while an enabled row still holds "[]".
export function wildcardMessage(rows: readonly FilterCondition[]): string | null {
  return rows.some((row) => row.enabled !== false && row.attribute.trim().includes("[]")) ? WILDCARD_MESSAGE : null;
}
