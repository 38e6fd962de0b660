import { parseJson } from "../../lib/ipc/json";
import { readTagged, sameValue, taggedJson, TaggedValueError } from "./taggedJson";
import { blankTemplates, isWholeTemplate } from "./templates";
import { isMapValue, type ValueMap, type WexlValue } from "./types";

// The expression fields whose placeholders the aliases maps answer.
export const EXPRESSION_FIELDS = [
  "keyConditionExpression",
  "conditionExpression",
  "filterExpression",
  "projectionExpression",
  "updateExpression",
  "setExpression",
  "removeExpression",
  "addExpression",
  "deleteExpression",
] as const;

export type AliasKind = "names" | "values";
export const ALIAS_FIELD: Record<AliasKind, "expressionAttributeNames" | "expressionAttributeValues"> = {
  names: "expressionAttributeNames",
  values: "expressionAttributeValues",
};

// "#name" anywhere; ":value" only when not preceded by a word character or
// ":" (so "a:b" and "::x" name nothing).
export function referencedTokens(fields: ValueMap): { names: string[]; values: string[] } {
  const names = new Set<string>();
  const values = new Set<string>();
  for (const field of EXPRESSION_FIELDS) {
    const value = fields[field];
    if (value?.type !== "string") continue;
    const text = blankTemplates(value.value);
    for (const match of text.matchAll(/#[A-Za-z0-9_]+/g)) names.add(match[0]);
    for (const match of text.matchAll(/(?<![A-Za-z0-9_:]):[A-Za-z0-9_]+/g)) values.add(match[0]);
  }
  return { names: [...names], values: [...values] };
}

export interface AliasRow {
  token: string;
  referenced: boolean;
  defined: boolean;
  value?: WexlValue;
}

// The rows of one map: referenced tokens in order of use, then every defined
// key not yet listed.
export function aliasRows(fields: ValueMap, kind: AliasKind): AliasRow[] {
  const referenced = referencedTokens(fields)[kind];
  const aliases = fields[ALIAS_FIELD[kind]];
  const defined = isMapValue(aliases) ? aliases.value : {};
  const rows: AliasRow[] = referenced.map((token) => ({
    token,
    referenced: true,
    defined: token in defined,
    ...(token in defined ? { value: defined[token] } : {}),
  }));
  for (const [token, value] of Object.entries(defined)) {
    if (!referenced.includes(token)) rows.push({ token, referenced: false, defined: true, value });
  }
  return rows;
}

// The tokens referenced but not defined; none when the map is a whole-map
// reference (its keys are known only once it resolves).
export function missingTokens(fields: ValueMap, kind: AliasKind): string[] {
  const aliases = fields[ALIAS_FIELD[kind]];
  if (aliases !== undefined && !isMapValue(aliases)) return [];
  return aliasRows(fields, kind)
    .filter((row) => row.referenced && !row.defined)
    .map((row) => row.token);
}

export const ALIAS_OBJECT_MESSAGE = "Enter a JSON alias object or a whole-map ${...} reference.";
export const NAME_ALIAS_TEXT_MESSAGE =
  "Attribute name aliases require text or an expression. The existing value is retained until you replace or remove it.";
const keyMessage = (kind: AliasKind) =>
  `Alias keys must start with ${kind === "names" ? "#" : ":"} followed by letters, numbers, or underscores.`;

// The editor view's text for a value of the map field.
export function aliasEditorText(value: WexlValue | undefined): string {
  if (value === undefined) return "";
  if (value.type === "string" && isWholeTemplate(value.value)) return value.value;
  if (isMapValue(value)) {
    const plain = Object.fromEntries(
      Object.entries(value.value).map(([k, v]) => [k, v.type === "string" ? v.value : taggedJson(v)]),
    );
    return JSON.stringify(plain, null, 2);
  }
  return JSON.stringify(taggedJson(value), null, 2);
}

export type AliasParse = { value: WexlValue | undefined } | { error: string };

// Reads the editor view's text back. Members equal (as JSON) to the current
// ones keep the current value, and a native map stays native.
export function parseAliasEditorText(text: string, kind: AliasKind, current: WexlValue | undefined): AliasParse {
  if (text.trim() === "") return { value: undefined };
  if (isWholeTemplate(text.trim())) return { value: { type: "string", value: text.trim() } };
  let json: unknown;
  try {
    json = parseJson(text);
  } catch {
    return { error: ALIAS_OBJECT_MESSAGE };
  }
  if (typeof json !== "object" || json === null || Array.isArray(json) || "isLosslessNumber" in json) {
    return { error: ALIAS_OBJECT_MESSAGE };
  }
  const prefix = kind === "names" ? "#" : ":";
  const existing = isMapValue(current) ? current.value : {};
  const entries: ValueMap = {};
  try {
    for (const [key, member] of Object.entries(json as Record<string, unknown>)) {
      if (!new RegExp(`^\\${prefix}[A-Za-z0-9_]+$`).test(key)) return { error: keyMessage(kind) };
      let value: WexlValue;
      if (typeof member === "string") value = { type: "string", value: member };
      else if (kind === "names") return { error: `${key}: Name aliases must be strings.` };
      else value = readTagged(member, key);
      const before = existing[key];
      entries[key] = before !== undefined && sameValue(before, value) ? before : value;
    }
  } catch (error) {
    if (error instanceof TaggedValueError) return { error: error.message };
    throw error;
  }
  return { value: { type: current?.type === "nativeMap" ? "nativeMap" : "map", value: entries } };
}
