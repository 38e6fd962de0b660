// Environments as the screens hold them, and the pure rules over them: the
// effective variables of a selection, bulk-edit parsing, the working copy of
// the environments dialog and the selectors' texts.

import type { AppEnvironment, AppEnvVarState } from "../lib/ipc/types/environments";

export type { AppEnvironment, AppEnvVarState };

// Key to record, as the application state and `wexl_environments` give them.
export type EnvironmentMap = Record<string, AppEnvironment>;

export function newVariable(): AppEnvVarState {
  return { name: "", value: "", enabled: true, isSecret: false };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function toVariable(value: unknown): AppEnvVarState {
  const source = isObject(value) ? value : {};
  const variable: AppEnvVarState = {
    name: typeof source.name === "string" ? source.name : "",
    value: typeof source.value === "string" ? source.value : "",
    enabled: source.enabled !== false,
    isSecret: source.isSecret === true,
  };
  if (typeof source.unreadable === "string") variable.unreadable = source.unreadable;
  return variable;
}

// The variable after an edit: a value typed in replaces the one that could
// not be read, and a variable no longer secret has none to read.
export function editedVariable(variable: AppEnvVarState, patch: Partial<AppEnvVarState>): AppEnvVarState {
  const next = { ...variable, ...patch };
  if (next.unreadable !== undefined && (next.value !== "" || !next.isSecret)) delete next.unreadable;
  return next;
}

export function toEnvironment(value: unknown, key: string): AppEnvironment {
  const source = isObject(value) ? value : {};
  const environment: AppEnvironment = {
    name: typeof source.name === "string" ? source.name : key,
    variables: Array.isArray(source.variables) ? source.variables.map(toVariable) : [],
  };
  if (typeof source.unreadable === "string") environment.unreadable = source.unreadable;
  return environment;
}

// Any map from the back end, with every record complete.
export function toEnvironmentMap(value: unknown): EnvironmentMap {
  if (!isObject(value)) return {};
  const out: EnvironmentMap = {};
  for (const [key, record] of Object.entries(value)) out[key] = toEnvironment(record, key);
  return out;
}

// The same keys holding the same records, compared as JSON text.
export function sameEnvironments(a: EnvironmentMap, b: EnvironmentMap): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => key in b && JSON.stringify(a[key]) === JSON.stringify(b[key]));
}

// Every enabled, named variable of the global environment, then those of the
// collection environment, which win on equal names.
export function effectiveVariables(global: AppEnvironment | null | undefined, collection: AppEnvironment | null | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  for (const environment of [global, collection]) {
    for (const variable of environment?.variables ?? []) {
      if (variable.enabled && variable.name !== "") out[variable.name] = variable.value;
    }
  }
  return out;
}

export function enabledCount(environment: AppEnvironment): number {
  return environment.variables.filter((variable) => variable.enabled).length;
}

// Bulk text: one variable a line, split at the first "=" or ":" (whichever
// comes first), name and value trimmed; a line with neither is a name with an
// empty value; blank lines and lines without a name are skipped.
export function parseBulkText(text: string): AppEnvVarState[] {
  const out: AppEnvVarState[] = [];
  for (const line of text.split(/\r?\n/)) {
    if (line.trim() === "") continue;
    const cut = line.search(/[=:]/);
    const name = (cut < 0 ? line : line.slice(0, cut)).trim();
    const value = cut < 0 ? "" : line.slice(cut + 1).trim();
    if (name === "") continue;
    out.push({ name, value, enabled: true, isSecret: false });
  }
  return out;
}

// What a secret value looks like while hidden: never its length.
export const MASKED_VALUE = "••••••••";

export function shownValue(variable: AppEnvVarState, revealed: boolean): string {
  return variable.isSecret && !revealed ? MASKED_VALUE : variable.value;
}

// The value a selector shows for its selection.
export function selectionLabel(key: string | null, environments: EnvironmentMap): string {
  if (key === null) return "None";
  const environment = environments[key];
  return environment ? environment.name : "Invalid Environment";
}

// The last path component of a directory: trailing separators dropped, the
// piece after the last "/" or "\"; the whole path when that piece is empty.
export function lastPathComponent(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const piece = trimmed.split(/[/\\]/).pop() ?? "";
  return piece === "" ? path : piece;
}

export type EnvironmentScope = { kind: "global" } | { kind: "collection"; path: string | null; folderName: string | null };

export function scopeKey(scope: EnvironmentScope): string {
  return scope.kind === "global" ? "global" : `collection:${scope.path ?? ""}`;
}

export function dialogTitle(scope: EnvironmentScope): string {
  if (scope.kind === "global") return "Configure Global Environments";
  if (scope.path === null) return "Configure Collection Environments";
  const folder = scope.folderName || lastPathComponent(scope.path) || "Current";
  return `Configure Collection (${folder}) Environments`;
}

// Environments that arrived from outside while the dialog is open: each
// replaces its working version unless that one is being edited (unsaved, in
// flight, or holding bulk text).
export function mergeIncoming(working: EnvironmentMap, incoming: EnvironmentMap, kept: ReadonlySet<string>): EnvironmentMap {
  const out: EnvironmentMap = {};
  for (const [key, environment] of Object.entries(incoming)) out[key] = kept.has(key) && working[key] ? working[key] : environment;
  for (const key of kept) if (!(key in out) && working[key]) out[key] = working[key];
  return out;
}

// A name taken by a key or by the name of an environment of the list.
export function nameTaken(environments: EnvironmentMap, name: string): boolean {
  return Object.entries(environments).some(([key, environment]) => key === name || environment.name === name);
}

// The message of a rejected command: its message, a text as it is, an
// object's `message`, else the fallback.
export function failureMessage(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string") return error;
  if (isObject(error) && typeof error.message === "string") return error.message;
  return fallback;
}
