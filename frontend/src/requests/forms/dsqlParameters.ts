import { emptyValue, singleDynamoTypeKey, untouched, type WexlValue } from "../values/types";

// DSQL statement parameters: each a tagged value, read as one of the
// parameter types the list offers. Decimal and binary travel in DynamoDB's
// typed notation ({"N": "1.5"}, {"B": "..."}) so an exact number stays text.

export type ParameterType = "text" | "integer" | "float" | "decimal" | "boolean" | "null" | "binary" | "object" | "array" | "other";

export const PARAMETER_TYPES: readonly { type: Exclude<ParameterType, "other">; label: string }[] = [
  { type: "text", label: "Text" },
  { type: "integer", label: "Integer" },
  { type: "float", label: "Float" },
  { type: "decimal", label: "Decimal" },
  { type: "boolean", label: "Boolean" },
  { type: "null", label: "Null" },
  { type: "binary", label: "Binary (base64)" },
  { type: "object", label: "JSON object" },
  { type: "array", label: "JSON array" },
];

export function parameterType(value: WexlValue): ParameterType {
  switch (value.type) {
    case "string":
      return "text";
    case "integer":
    case "float":
    case "decimal":
    case "null":
    case "binary":
      return value.type;
    case "bool":
      return "boolean";
    case "list":
      return "array";
    case "nativeMap":
      return "object";
    case "map": {
      const key = singleDynamoTypeKey(value);
      if (key === undefined) return "object";
      const inner = value.value[key]!;
      if (key === "S" && inner.type === "string") return "text";
      if (key === "N" && inner.type === "string") return "decimal";
      if (key === "B" && inner.type === "string") return "binary";
      if (key === "BOOL" && inner.type === "bool") return "boolean";
      if (key === "NULL" && inner.type === "bool" && inner.value) return "null";
      return "other";
    }
    default:
      return "other";
  }
}

// The text a text, decimal or binary parameter holds, for the conversions.
export function parameterText(value: WexlValue): string | undefined {
  if (value.type === "string" || value.type === "decimal") return value.value;
  if (value.type === "map") {
    const key = singleDynamoTypeKey(value);
    const inner = key ? value.value[key] : undefined;
    if ((key === "S" || key === "N" || key === "B") && inner?.type === "string") return inner.value;
  }
  return undefined;
}

const typed = (key: string, text: string): WexlValue => ({ type: "map", value: { [key]: { type: "string", value: text } } });
export const decimalParameter = (text: string) => typed("N", text);
export const binaryParameter = (text: string) => typed("B", text);

export function convertParameter(value: WexlValue, to: Exclude<ParameterType, "other">): WexlValue {
  const text = parameterText(value);
  switch (to) {
    case "text":
      return { type: "string", value: text ?? "" };
    case "integer":
      return text !== undefined && /^[+-]?\d+$/.test(text) ? { type: "integer", value: text } : emptyValue("integer");
    case "float":
      return emptyValue("float");
    case "decimal":
      return text !== undefined ? decimalParameter(text) : untouched(decimalParameter("0"));
    case "boolean":
      return { type: "bool", value: false };
    case "null":
      return { type: "null" };
    case "binary":
      return binaryParameter(text ?? "");
    case "object":
      return { type: "map", value: {} };
    case "array":
      return { type: "list", value: [] };
  }
}
