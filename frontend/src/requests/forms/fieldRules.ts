import { emptyValue, isMapValue, type ValueMap, type WexlValue } from "../values/types";

export type FieldKind = "text" | "value" | "integer" | "number" | "boolean" | "map" | "array";

export interface FieldOption {
  value: string;
  label: string;
}

export interface FieldSpec {
  name: string;
  label: string;
  kind?: FieldKind;
  options?: readonly FieldOption[];
  required?: boolean;
  help?: string;
  info?: string;
  multiline?: boolean;
  templatable?: boolean;
  // A text field naming a target, edited in that target's input with its
  // suggestions from the application state.
  target?: "profile" | "tableArn";
}

export const isTemplatable = (spec: FieldSpec): boolean =>
  spec.templatable !== false && (spec.options !== undefined || (spec.kind ?? "text") !== "text" && spec.kind !== "value");

// What a field holds when it switches back from an expression with nothing
// remembered.
export function emptyForKind(kind: FieldKind = "text"): WexlValue {
  switch (kind) {
    case "integer":
      return emptyValue("integer");
    case "number":
      return emptyValue("float");
    case "boolean":
      return emptyValue("bool");
    case "array":
      return emptyValue("list");
    case "map":
      return emptyValue("map");
    default:
      return emptyValue("string");
  }
}

export function accepts(kind: FieldKind = "text", value: WexlValue): boolean {
  switch (kind) {
    case "integer":
      return value.type === "integer";
    case "number":
      return value.type === "integer" || value.type === "float";
    case "boolean":
      return value.type === "bool";
    case "map":
      return isMapValue(value);
    case "array":
      return value.type === "list";
    case "value":
      return true;
    case "text":
      return value.type === "string";
  }
}

// Whether the stored value is shown as an expression: a string in a
// templatable field whose options do not list it, or whose kind is not text.
export function showsExpression(spec: FieldSpec, value: WexlValue | undefined): boolean {
  if (!isTemplatable(spec) || value?.type !== "string") return false;
  if (spec.options) return !spec.options.some((o) => o.value === value.value);
  return (spec.kind ?? "text") !== "text";
}

// The error of a value the field cannot show as its kind; the value stays in
// the document and is shown retained below the field.
export function retainedError(spec: FieldSpec, value: WexlValue | undefined): string | undefined {
  if (value === undefined || showsExpression(spec, value)) return undefined;
  const kind = spec.kind ?? "text";
  if (spec.options && value.type === "string") {
    if (spec.options.some((o) => o.value === value.value)) return undefined;
    return "Choose a supported value. The existing value is retained until you change it.";
  }
  if (accepts(kind, value)) return undefined;
  if (kind === "boolean" && !isTemplatable(spec)) {
    return "Choose Default, Yes or No. The unsupported value is retained until you change it.";
  }
  const what = kind === "map" ? "a map" : kind === "array" ? "a list" : `a ${kind} value`;
  return `This field requires ${what}. The existing value is retained below.`;
}

// Writes one field of a map: undefined removes the key. Key order is kept.
export function setField(fields: ValueMap, name: string, value: WexlValue | undefined): ValueMap {
  if (value === undefined) {
    if (!(name in fields)) return fields;
    const { [name]: _removed, ...rest } = fields;
    return rest;
  }
  return { ...fields, [name]: value };
}

export const requiredLabel = (spec: { label: string; required?: boolean }) => (spec.required ? `${spec.label} *` : spec.label);
