import { LosslessNumber } from "../../lib/ipc/json";
import type { WexlDiagnostic, WexlDocument, WexlDocumentSnapshot } from "../../collections/model";
import { ALIAS_FIELD, missingTokens, type AliasKind } from "../values/aliases";
import { isPlainObject as isObject } from "../values/taggedJson";
import { isMapValue, type ValueMap, type WexlValue } from "../values/types";

// The request editor's pure rules: how a draft compares with the saved file,
// what a preview or a run belongs to, how names are made free, and where a
// diagnostic points in the editor.

export interface EditorDiagnostic extends WexlDiagnostic {
  operation?: string;
  field?: string;
  unknownKeys?: string[];
}

export interface WexlOperation {
  kind: string;
  fields: ValueMap;
  span?: unknown;
  [key: string]: unknown;
}

type Loose = Record<string, unknown>;

// JSON text with the keys of every object sorted by code unit, numbers with
// their exact digits.
export function canonicalJson(value: unknown): string {
  if (value instanceof LosslessNumber) return value.toString();
  if (Array.isArray(value)) return `[${value.map((item) => canonicalJson(item === undefined ? null : item)).join(",")}]`;
  if (isObject(value)) {
    const keys = Object.keys(value)
      .filter((key) => value[key] !== undefined)
      .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${keys.map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`).join(",")}}`;
  }
  if (typeof value === "bigint") return value.toString();
  return JSON.stringify(value ?? null);
}

// The document as compared: no source text and no operation spans, both of
// which only the back end's reader sets.
// Operations that did not change keep their object, so their canonical text
// is worked out once: typing in one of hundreds of operations costs one.
const operationTexts = new WeakMap<object, string>();

function canonicalOperation(operation: unknown): string {
  if (!isObject(operation)) return canonicalJson(operation);
  const known = operationTexts.get(operation);
  if (known !== undefined) return known;
  const { span: _span, ...kept } = operation;
  const text = canonicalJson(kept);
  operationTexts.set(operation, text);
  return text;
}

export function canonicalDocument(document: WexlDocument): string {
  const { source: _source, operations, ...rest } = document as Loose;
  if (operations === undefined) return canonicalJson(rest);
  const list = Array.isArray(operations) ? `[${operations.map(canonicalOperation).join(",")}]` : canonicalJson(operations ?? null);
  // "operations" sorts among the other keys as canonicalJson would place it.
  const keys = Object.keys(rest).filter((key) => rest[key] !== undefined);
  const entries = keys.map((key) => [key, `${JSON.stringify(key)}:${canonicalJson(rest[key])}`] as const);
  entries.push(["operations", `"operations":${list}`]);
  entries.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return `{${entries.map((entry) => entry[1]).join(",")}}`;
}

export const sameDocument = (a: WexlDocument, b: WexlDocument): boolean => canonicalDocument(a) === canonicalDocument(b);

export function isDirty(saved: WexlDocumentSnapshot, draft: WexlDocument, pendingInput: boolean): boolean {
  return saved.revision === "" || pendingInput || !sameDocument(saved.document, draft);
}

// What a preview, a preparation or a result belongs to; any change of the
// draft, the file, or the environments and profiles gives another one.
export function fingerprint(draft: WexlDocument | string, path: string, revision: string, contextRevision: string): string {
  return [typeof draft === "string" ? draft : canonicalDocument(draft), path, revision, contextRevision].join("\u0000");
}

export function contextRevisionText(globalEnvironment: unknown, collectionEnvironment: unknown, profiles: readonly Loose[]): string {
  const name = (profile: Loose) => (typeof profile.name === "string" ? profile.name : "");
  const sorted = [...profiles].sort((a, b) => (name(a) < name(b) ? -1 : name(a) > name(b) ? 1 : 0));
  return canonicalJson([globalEnvironment ?? null, collectionEnvironment ?? null, sorted]);
}

// A snapshot arriving from disk (load, reload after an outside change): taken
// over silently when the draft has nothing of its own, else kept aside as a
// conflict for the user to settle.
export interface SnapshotDecision {
  kind: "same" | "take" | "conflict";
}

export function incomingSnapshot(
  saved: WexlDocumentSnapshot,
  draft: WexlDocument,
  incoming: WexlDocumentSnapshot,
  pendingInput: boolean,
): SnapshotDecision {
  if (incoming.path === saved.path && incoming.revision === saved.revision) return { kind: "same" };
  if (pendingInput || !sameDocument(draft, saved.document)) return { kind: "conflict" };
  return { kind: "take" };
}

// The banner shown over the editor, with what each of its choices does.
export type ConflictBanner = { shown: false } | { shown: true; text: string; reload: string; replace: string; expectedRevision: string };

export function conflictBanner(conflict: WexlDocumentSnapshot | null): ConflictBanner {
  if (!conflict) return { shown: false };
  return {
    shown: true,
    text: "This request changed on disk.",
    reload: "Reload saved version",
    replace: "Replace with my changes",
    expectedRevision: conflict.revision,
  };
}

// Names ------------------------------------------------------------------

export const normalisedName = (name: string): string => name.toLowerCase().replace(/\s+/g, "_");

export function operationName(operation: WexlOperation | undefined): string {
  const value = operation?.fields?.name;
  return value && value.type === "string" ? value.value : "";
}

function freeName(base: string, taken: readonly string[], start: string | null): string {
  const used = new Set(taken.map(normalisedName));
  if (start !== null && !used.has(normalisedName(start))) return start;
  for (let n = 2; ; n++) {
    const candidate = `${base} ${n}`;
    if (!used.has(normalisedName(candidate))) return candidate;
  }
}

// A new operation's name: the kind's label, else the label and 2, 3, …
export const newOperationName = (label: string, taken: readonly string[]): string => freeName(label, taken, label);

// A duplicate's name: name + " copy", else " copy 2", " copy 3", …
export const duplicateName = (name: string, taken: readonly string[]): string => freeName(`${name} copy`, taken, `${name} copy`);

export const documentOperations = (document: WexlDocument): WexlOperation[] =>
  Array.isArray(document.operations) ? (document.operations as WexlOperation[]) : [];

export function withOperations(document: WexlDocument, operations: WexlOperation[]): WexlDocument {
  return { ...document, operations };
}

export function dependsOnList(fields: ValueMap): string[] {
  const value = fields.dependsOn;
  if (!value) return [];
  if (value.type === "string") return [value.value];
  if (value.type === "list") return value.value.flatMap((item) => (item.type === "string" ? [item.value] : []));
  return [];
}

export function withDependsOn(fields: ValueMap, names: readonly string[]): ValueMap {
  const next = { ...fields };
  if (names.length === 0) delete next.dependsOn;
  else next.dependsOn = { type: "list", value: names.map((value) => ({ type: "string", value })) };
  return next;
}

// Field paths -------------------------------------------------------------

export const operationPath = (index: number) => `operations[${index}]`;
export const operationFieldsPath = (index: number) => `operations[${index}].fields`;

export type Step = string | number;

// A diagnostic's field: a JSON pointer when it holds "/", else a dotted path
// with "[n]" steps.
export function parseFieldSteps(field: string): Step[] {
  if (field.includes("/")) {
    return field
      .split("/")
      .filter((part, index) => !(index === 0 && part === ""))
      .map((part) => part.replace(/~1/g, "/").replace(/~0/g, "~"))
      .map((part) => (/^\d+$/.test(part) ? Number(part) : part));
  }
  const steps: Step[] = [];
  for (const part of field.split(".")) {
    const match = /^([^[\]]*)((?:\[\d+\])*)$/.exec(part);
    if (!match) {
      steps.push(part);
      continue;
    }
    if (match[1] !== "") steps.push(match[1]!);
    for (const index of match[2]!.matchAll(/\[(\d+)\]/g)) steps.push(Number(index[1]));
  }
  return steps;
}

function appendSteps(base: string, steps: readonly Step[]): string {
  let out = base;
  for (const step of steps) out += typeof step === "number" ? `[${step}]` : `${out === "" ? "" : "."}${step}`;
  return out;
}

const NAMESPACES = new Set(["dynamodb", "athena", "dsql"]);
const REQUEST_KEYS = new Set(["variables", "defaults", "execution", "name", "version", "description"]);

// The editor field path a diagnostic concerns, or null when it cannot be
// placed (the caller then shows the diagnostic's own field text).
export function diagnosticTarget(document: WexlDocument, diagnostic: EditorDiagnostic): string | null {
  const operations = documentOperations(document);
  const steps = diagnostic.field ? parseFieldSteps(diagnostic.field) : [];
  let index: number | undefined;
  let rest: Step[] = steps;
  const [first, second, third] = steps;
  if (typeof first === "string" && NAMESPACES.has(first) && typeof second === "string" && typeof third === "number") {
    const kind = `${first}.${second}`;
    const ofKind = operations.map((operation, at) => ({ operation, at })).filter(({ operation }) => operation.kind === kind);
    index = ofKind[third]?.at;
    rest = steps.slice(3);
    if (index === undefined) return null;
  } else if (typeof first === "string" && /^[a-z]+\.[A-Za-z]+$/.test(first) && NAMESPACES.has(first.split(".")[0]!) && typeof second === "number") {
    // "dynamodb.query[1].limit" read as dotted text splits the kind in two
    // steps above; a pointer keeps it whole.
    const ofKind = operations.map((operation, at) => ({ operation, at })).filter(({ operation }) => operation.kind === first);
    index = ofKind[second]?.at;
    rest = steps.slice(2);
    if (index === undefined) return null;
  } else if (first === "operations" && typeof second === "number") {
    if (second >= operations.length) return null;
    index = second;
    rest = steps.slice(2);
    if (rest[0] === "fields") rest = rest.slice(1);
  } else if (diagnostic.operation) {
    const named = operations.map((operation, at) => ({ operation, at })).filter(({ operation }) => operationName(operation) === diagnostic.operation);
    if (named.length === 1) index = named[0]!.at;
  }
  if (index !== undefined) return appendSteps(operationFieldsPath(index), rest);
  if (steps.length === 0 || typeof first !== "string") return null;
  const unknown = isObject(document.unknownFields) ? document.unknownFields : {};
  const extensions = isObject(document.extensions) ? document.extensions : {};
  if (first in unknown) return appendSteps("unknownFields", steps);
  if (first in extensions) return appendSteps("x", steps);
  if (first === "extensions") return appendSteps("x", steps.slice(1));
  if (REQUEST_KEYS.has(first)) return appendSteps("", steps);
  const inDefaults = isObject(document.defaults) && first in document.defaults;
  const inExecution = isObject(document.execution) && first in document.execution;
  if (inDefaults !== inExecution) return appendSteps(inDefaults ? "defaults" : "execution", steps);
  return null;
}

// The operation index a field path lies under, if any.
export function operationIndexOfPath(path: string): number | undefined {
  const match = /^operations\[(\d+)\]/.exec(path);
  return match ? Number(match[1]) : undefined;
}

// The element a reveal lands on: the one with exactly this path, else the
// deepest whose path is a prefix followed by "." or "[".
export function bestPathMatch(target: string, paths: readonly string[]): string | undefined {
  if (paths.includes(target)) return target;
  let best: string | undefined;
  for (const path of paths) {
    if (target.startsWith(`${path}.`) || target.startsWith(`${path}[`)) {
      if (best === undefined || path.length > best.length) best = path;
    }
  }
  return best;
}

// The words a diagnostic is shown with: its operation, its message, the
// field it concerns and, for a reference to nothing, the likely reason when
// no environment is selected (an environment's variables are inputs, so
// without one a reference meant for it names nothing).
const NAMES_NOTHING = /: no input, variable or operation result is named /;
export function diagnosticLine(diagnostic: EditorDiagnostic, environmentSelected?: boolean): string {
  const parts = [`${diagnostic.operation ? `${diagnostic.operation}: ` : ""}${diagnostic.message}`];
  if (diagnostic.field) parts.push(`in field ${diagnostic.field}`);
  if (diagnostic.code === "WEXL_UNRESOLVED_TEMPLATE" && NAMES_NOTHING.test(diagnostic.message)) {
    if (environmentSelected === false) parts.push("No environment is selected");
    else if (environmentSelected === true) parts.push("The selected environments have no such variable");
  }
  return parts.join(" · ");
}

export function toDiagnostics(value: unknown): EditorDiagnostic[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isObject).map((source) => {
    const out: EditorDiagnostic = {
      code: typeof source.code === "string" ? source.code : "",
      message: typeof source.message === "string" ? source.message : "",
    };
    if (typeof source.path === "string") out.path = source.path;
    if (typeof source.operation === "string") out.operation = source.operation;
    if (typeof source.field === "string") out.field = source.field;
    if (Array.isArray(source.unknownKeys)) out.unknownKeys = source.unknownKeys.filter((key): key is string => typeof key === "string");
    if (typeof source.line === "number") out.line = source.line;
    if (typeof source.column === "number") out.column = source.column;
    return out;
  });
}

export function stringValue(value: WexlValue | undefined): string {
  if (!value) return "";
  if (value.type === "string" || value.type === "integer" || value.type === "decimal") return value.value;
  return "";
}

export function mapEntries(value: unknown): ValueMap {
  return isObject(value) ? (value as ValueMap) : {};
}

// A table ARN as "dynamodb.createTable" takes it: a whole ARN or a template.
export const CREATE_TABLE_ARN =
  /^arn:aws(?:-[a-z]+)?:dynamodb:[a-z0-9-]+:\d{12}:table\/[A-Za-z0-9_.-]+$/;
export const createTableArnAccepted = (text: string): boolean => text.includes("${") || CREATE_TABLE_ARN.test(text);

// Unrecognized fields -------------------------------------------------------

// A key kept from the file that the reader or the validator did not accept:
// where its map lies (steps of an editor path), the key, and its value.
export interface UnrecognizedEntry {
  container: Step[];
  key: string;
  path: string;
  label: string;
  operation?: number;
  value: WexlValue;
}

const ROOT_MAPS: Record<string, string> = {
  unknownFields: "unknownFields",
  x: "extensions",
  defaults: "defaults",
  execution: "execution",
  variables: "variables",
};

// The map at an editor path: a map of the document (operation fields,
// defaults, …) or a map value inside one, reached through lists and maps.
function mapAt(document: WexlDocument, steps: readonly Step[]): ValueMap | null {
  let node: ValueMap | WexlValue[];
  let at: number;
  if (steps[0] === "operations" && typeof steps[1] === "number" && steps[2] === "fields") {
    const operation = documentOperations(document)[steps[1]];
    if (!operation || !isObject(operation.fields)) return null;
    node = operation.fields;
    at = 3;
  } else if (typeof steps[0] === "string" && steps[0] in ROOT_MAPS) {
    const map = (document as Loose)[ROOT_MAPS[steps[0]]!];
    if (!isObject(map)) return null;
    node = map as ValueMap;
    at = 1;
  } else return null;
  for (; at < steps.length; at++) {
    const step = steps[at]!;
    const child: WexlValue | undefined = Array.isArray(node) ? (typeof step === "number" ? node[step] : undefined) : typeof step === "string" ? node[step] : undefined;
    if (isMapValue(child)) node = child.value;
    else if (child && child.type === "list") node = child.value;
    else return null;
  }
  return Array.isArray(node) ? null : node;
}

function updatedValue(value: WexlValue, steps: readonly Step[], update: (map: ValueMap) => ValueMap): WexlValue {
  if (isMapValue(value)) return { ...value, value: updatedMap(value.value, steps, update) } as WexlValue;
  if (value.type === "list" && typeof steps[0] === "number" && value.value[steps[0]]) {
    const items = [...value.value];
    items[steps[0]] = updatedValue(items[steps[0]]!, steps.slice(1), update);
    return { ...value, value: items };
  }
  return value;
}

function updatedMap(map: ValueMap, steps: readonly Step[], update: (map: ValueMap) => ValueMap): ValueMap {
  if (steps.length === 0) return update(map);
  const [key] = steps;
  if (typeof key !== "string" || !map[key]) return map;
  return { ...map, [key]: updatedValue(map[key]!, steps.slice(1), update) };
}

// The document with the map at `container` replaced by update(map).
function withMapAt(document: WexlDocument, container: readonly Step[], update: (map: ValueMap) => ValueMap): WexlDocument {
  if (container[0] === "operations" && typeof container[1] === "number") {
    const at = container[1];
    const operations = documentOperations(document).map((operation, i) =>
      i === at ? { ...operation, fields: updatedMap(operation.fields, container.slice(3), update) } : operation,
    );
    return withOperations(document, operations);
  }
  const name = ROOT_MAPS[container[0] as string];
  if (!name) return document;
  return { ...document, [name]: updatedMap(mapEntries((document as Loose)[name]), container.slice(1), update) } as WexlDocument;
}

export function withUnrecognized(document: WexlDocument, entry: UnrecognizedEntry, value: WexlValue | undefined): WexlDocument {
  return withMapAt(document, entry.container, (map) => {
    const next = { ...map };
    if (value === undefined) delete next[entry.key];
    else next[entry.key] = value;
    return next;
  });
}

function entryOf(container: Step[], key: string, value: WexlValue): UnrecognizedEntry {
  const isOperation = container[0] === "operations";
  const path = `${appendSteps("", container)}.${key}`;
  // Labels read from the operation's fields or the document's own
  // unrecognized map, else from the document.
  const relative = isOperation ? container.slice(3) : container[0] === "unknownFields" ? container.slice(1) : container;
  const entry: UnrecognizedEntry = { container, key, path, label: relative.length === 0 ? key : `${appendSteps("", relative)}.${key}`, value };
  if (isOperation) entry.operation = container[1] as number;
  return entry;
}

// Every key of the document's `unknownFields`, then every key a diagnostic
// names that can be found: in the map its field points at, else (for a
// diagnostic about the document itself) among the document's unrecognized
// fields or extensions. Each key is listed once.
export function unrecognizedEntries(document: WexlDocument, diagnostics: readonly EditorDiagnostic[]): UnrecognizedEntry[] {
  const out: UnrecognizedEntry[] = [];
  const seen = new Set<string>();
  const add = (container: Step[], key: string, value: WexlValue | undefined) => {
    if (!value) return;
    const entry = entryOf(container, key, value);
    if (seen.has(entry.path)) return;
    seen.add(entry.path);
    out.push(entry);
  };
  for (const [key, value] of Object.entries(mapEntries(document.unknownFields))) add(["unknownFields"], key, value);
  for (const diagnostic of diagnostics) {
    if (!diagnostic.unknownKeys || diagnostic.unknownKeys.length === 0) continue;
    const target = diagnostic.field || diagnostic.operation ? diagnosticTarget(document, diagnostic) : null;
    const container = target ? parseFieldSteps(target) : null;
    const map = container ? mapAt(document, container) : null;
    for (const key of diagnostic.unknownKeys) {
      if (container && map && key in map) add(container, key, map[key]);
      else if (!target) {
        const unknown = mapEntries(document.unknownFields);
        const extensions = mapEntries(document.extensions);
        if (key in unknown) add(["unknownFields"], key, unknown[key]);
        else if (key in extensions) add(["x"], key, extensions[key]);
      }
    }
  }
  return out;
}

// An operation's own entry written into the operation alone.
export function operationWithUnrecognized(operation: WexlOperation, entry: UnrecognizedEntry, value: WexlValue | undefined): WexlOperation {
  const fields = updatedMap(operation.fields, entry.container.slice(3), (map) => {
    const next = { ...map };
    if (value === undefined) delete next[entry.key];
    else next[entry.key] = value;
    return next;
  });
  return { ...operation, fields };
}

// Undefined expression placeholders ------------------------------------------

const placeholderPaths = new WeakMap<object, string[]>();

// The field paths (below `operationFieldsPath(0)`-style base "fields") of the
// "#name" and ":value" tokens an operation's expressions use without defining
// them: in its own fields, in each element of `gets` and `actions`, and in an
// import `source` map. Worked out once per operation object.
function missingPlaceholderSuffixes(operation: WexlOperation): string[] {
  const known = placeholderPaths.get(operation);
  if (known) return known;
  const out: string[] = [];
  const scan = (fields: ValueMap, base: string) => {
    for (const kind of ["names", "values"] as AliasKind[]) {
      for (const token of missingTokens(fields, kind)) out.push(`${base}.${ALIAS_FIELD[kind]}.${token}`);
    }
  };
  const fields = isObject(operation.fields) ? operation.fields : {};
  scan(fields, "");
  for (const list of ["gets", "actions"] as const) {
    const value = fields[list];
    if (value?.type !== "list") continue;
    value.value.forEach((element, n) => {
      if (isMapValue(element)) scan(element.value, `.${list}[${n}]`);
    });
  }
  const source = fields.source;
  if (isMapValue(source)) scan(source.value, ".source");
  placeholderPaths.set(operation, out);
  return out;
}

export function missingPlaceholderPaths(index: number, operation: WexlOperation): string[] {
  const base = operationFieldsPath(index);
  return missingPlaceholderSuffixes(operation).map((suffix) => `${base}${suffix}`);
}

// What the preview resolved of an operation's connection: the profile and
// the database role it will run with, once templates and defaults applied.
export interface ResolvedConnection {
  profileName?: string;
  databaseRole?: string;
}

export function resolvedConnections(value: unknown): Map<number, ResolvedConnection> {
  const out = new Map<number, ResolvedConnection>();
  if (!Array.isArray(value)) return out;
  const resolved = (field: unknown): string => {
    if (!isObject(field) || field.status !== "resolved") return "";
    return stringValue(field.value as WexlValue | undefined);
  };
  for (const entry of value) {
    if (!isObject(entry)) continue;
    const index = Number(entry.operationIndex);
    if (!Number.isInteger(index) || index < 0) continue;
    const fields: ResolvedConnection = {};
    const profileName = resolved(entry.profileName);
    const databaseRole = resolved(entry.databaseRole);
    if (profileName) fields.profileName = profileName;
    if (databaseRole) fields.databaseRole = databaseRole;
    out.set(index, fields);
  }
  return out;
}
