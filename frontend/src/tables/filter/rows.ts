import type { AttributeValue, FilterCondition, FilterOperator, ValueType } from "../../lib/ipc/types/tables";

export const OPERATORS: readonly { value: FilterOperator; label: string }[] = [
  { value: "equals", label: "=" },
  { value: "not_equals", label: "≠" },
  { value: "less_than", label: "<" },
  { value: "greater_than", label: ">" },
  { value: "less_than_equals", label: "≤" },
  { value: "greater_than_equals", label: "≥" },
  { value: "between", label: "Between" },
  { value: "in", label: "In" },
  { value: "contains", label: "Contains" },
  { value: "begins_with", label: "Begins with" },
  { value: "exists", label: "Exists" },
  { value: "not_exists", label: "Not exists" },
  { value: "size", label: "Size" },
];

export const BOOLEAN_OPERATORS: readonly FilterOperator[] = ["equals", "not_equals", "exists", "not_exists"];

export const VALUE_TYPES: readonly { value: ValueType; label: string }[] = [
  { value: "string", label: "String" },
  { value: "number", label: "Number" },
  { value: "binary", label: "Binary" },
  { value: "boolean", label: "Boolean" },
];

export function newRow(): FilterCondition {
  return { attribute: "", operator: "equals", value: { type: "string", value: "" }, enabled: true };
}

function typed(value: Partial<AttributeValue> | undefined): AttributeValue {
  return { type: value?.type ?? "string", value: value?.value ?? "" };
}

function sameValue(a: AttributeValue | undefined, b: AttributeValue | undefined): boolean {
  return a?.type === b?.type && a?.value === b?.value;
}

function normaliseRow(row: FilterCondition): FilterCondition {
  const value = typed(row.value);
  if (value.type === "boolean") {
    const next: FilterCondition = {
      ...row,
      operator: BOOLEAN_OPERATORS.includes(row.operator) ? row.operator : "equals",
      value: { type: "boolean", value: value.value === "false" ? "false" : "true" },
    };
    delete next.value2;
    delete next.values;
    return next;
  }
  const next: FilterCondition = { ...row, value };
  if (row.value2 !== undefined) next.value2 = typed(row.value2);
  if (row.values !== undefined) next.values = row.values.map(typed);
  return next;
}

function sameRow(a: FilterCondition, b: FilterCondition): boolean {
  return (
    a.operator === b.operator &&
    sameValue(a.value, b.value) &&
    sameValue(a.value2, b.value2) &&
    (a.value2 === undefined) === (b.value2 === undefined) &&
    (a.values === undefined) === (b.values === undefined) &&
    (a.values ?? []).length === (b.values ?? []).length &&
    (a.values ?? []).every((value, i) => sameValue(value, b.values?.[i]))
  );
}

// Every value typed, booleans on a boolean operator with a "true"/"false"
// text and no second value or list. The same array comes back when nothing
// had to change, so callers can tell whether to report it.
export function normaliseRows(rows: readonly FilterCondition[]): readonly FilterCondition[] {
  let changed = false;
  const next = rows.map((row) => {
    const normal = normaliseRow(row);
    if (sameRow(row, normal)) return row;
    changed = true;
    return normal;
  });
  return changed ? next : rows;
}

// The row after its value type changed: the operator stays when the new type
// allows it; a boolean takes "true" unless it was "false".
export function withValueType(row: FilterCondition, type: ValueType): FilterCondition {
  if (type === "boolean") {
    const next: FilterCondition = {
      ...row,
      operator: BOOLEAN_OPERATORS.includes(row.operator) ? row.operator : "equals",
      value: { type, value: row.value?.value === "false" ? "false" : "true" },
    };
    delete next.value2;
    delete next.values;
    return next;
  }
  const next: FilterCondition = { ...row, value: { type, value: row.value?.type === "boolean" ? "" : (row.value?.value ?? "") } };
  if (row.value2) next.value2 = { type, value: row.value2.value };
  if (row.values) next.values = row.values.map((value) => ({ type, value: value.value }));
  return next;
}

// The text typed for "in": the trimmed, non-empty items between commas, all
// of the row's type.
export function splitInValues(text: string, type: ValueType): AttributeValue[] {
  return text
    .split(",")
    .map((item) => item.trim())
    .filter((item) => item !== "")
    .map((value) => ({ type, value }));
}
