// The variables a template may name, from every source the editor knows, with
// which entry wins a name and why the others do not.

export type VariableSourceKind = "runtimeResult" | "request" | "collectionEnvironment" | "globalEnvironment";
export type VariableState = "active" | "shadowed" | "inactive";
export type CollisionKind = "duplicateRequestDraft" | "runtimeStaticCollision" | "shadowed";

export const SECRET_DISPLAY = "••••••••";

const RANKS: Record<VariableSourceKind, number> = {
  runtimeResult: 0,
  request: 1,
  collectionEnvironment: 2,
  globalEnvironment: 3,
};

export interface VariableEntry {
  name: string;
  sourceKind: VariableSourceKind;
  sourceName?: string;
  value: unknown;
  valueType: string;
  isSecret: boolean;
  isEnabled: boolean;
  displayValue: string;
  rank: number;
  state: VariableState;
  // For a shadowed entry: the enabled entries that win over it.
  shadowedBy: VariableEntry[];
}

export interface EnvironmentVariableInput {
  key: string;
  value: string;
  enabled?: boolean;
  secret?: boolean;
}

export interface CatalogInput {
  requestVariables?: readonly { name: string; value?: unknown }[];
  globalEnvironment?: { name: string; variables: readonly EnvironmentVariableInput[] };
  // Only when it belongs to the document's collection; the caller decides.
  collectionEnvironment?: { name: string; variables: readonly EnvironmentVariableInput[] };
  runtimeResults?: readonly { name: string; value: unknown; sourceName?: string }[];
}

export interface Collision {
  name: string;
  kind: CollisionKind;
  entries: VariableEntry[];
}

export interface VariableCatalog {
  entries: VariableEntry[];
  active: VariableEntry[];
  activeValues: Map<string, unknown>;
  collisions: Collision[];
}

function jsonType(value: unknown): string {
  if (value === null || value === undefined) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value;
}

function display(value: unknown, secret: boolean): string {
  if (secret) return SECRET_DISPLAY;
  if (value === undefined) return "";
  return typeof value === "string" ? value : JSON.stringify(value);
}

export function buildVariableCatalog(input: CatalogInput): VariableCatalog {
  const raw: Omit<VariableEntry, "state" | "shadowedBy">[] = [];
  const add = (
    name: string,
    sourceKind: VariableSourceKind,
    value: unknown,
    valueType: string,
    options: { sourceName?: string; secret?: boolean; enabled?: boolean },
  ) => {
    const trimmed = name.trim();
    if (trimmed === "") return;
    const isSecret = options.secret ?? false;
    raw.push({
      name: trimmed,
      sourceKind,
      ...(options.sourceName !== undefined ? { sourceName: options.sourceName } : {}),
      value,
      valueType,
      isSecret,
      isEnabled: options.enabled ?? true,
      displayValue: display(value, isSecret),
      rank: RANKS[sourceKind],
    });
  };
  for (const result of input.runtimeResults ?? []) {
    add(result.name, "runtimeResult", result.value, jsonType(result.value), { sourceName: result.sourceName });
  }
  for (const variable of input.requestVariables ?? []) {
    add(variable.name, "request", variable.value, jsonType(variable.value), {});
  }
  for (const [kind, environment] of [
    ["collectionEnvironment", input.collectionEnvironment],
    ["globalEnvironment", input.globalEnvironment],
  ] as const) {
    for (const variable of environment?.variables ?? []) {
      add(variable.key, kind, variable.value, "string", {
        sourceName: environment!.name,
        secret: variable.secret,
        enabled: variable.enabled,
      });
    }
  }

  const byName = new Map<string, number[]>();
  raw.forEach((entry, index) => byName.set(entry.name, [...(byName.get(entry.name) ?? []), index]));

  const entries: VariableEntry[] = raw.map((entry) => ({ ...entry, state: "inactive", shadowedBy: [] }));
  const collisions: Collision[] = [];
  for (const [name, indexes] of byName) {
    // Lowest rank first; within a rank the later entry of its source first.
    const enabled = indexes.filter((i) => entries[i]!.isEnabled).sort((a, b) => entries[a]!.rank - entries[b]!.rank || b - a);
    enabled.forEach((index, position) => {
      const entry = entries[index]!;
      entry.state = position === 0 ? "active" : "shadowed";
      entry.shadowedBy = enabled.slice(0, position).map((i) => entries[i]!);
    });
    if (indexes.length > 1) {
      const group = indexes.map((i) => entries[i]!);
      const kinds = group.map((e) => e.sourceKind);
      const kind: CollisionKind =
        kinds.filter((k) => k === "request").length > 1
          ? "duplicateRequestDraft"
          : kinds.includes("runtimeResult") && kinds.some((k) => k !== "runtimeResult")
            ? "runtimeStaticCollision"
            : "shadowed";
      collisions.push({ name, kind, entries: group });
    }
  }
  const active = entries.filter((e) => e.state === "active");
  return { entries, active, activeValues: new Map(active.map((e) => [e.name, e.value])), collisions };
}

// The completion list for a typed root: active names starting with the
// prefix (case-insensitive), by name, then source kind, then source name.
export function completionsFor(catalog: VariableCatalog, prefix: string): VariableEntry[] {
  const needle = prefix.toLowerCase();
  return catalog.active
    .filter((e) => e.name.toLowerCase().startsWith(needle))
    .sort(
      (a, b) =>
        compare(a.name, b.name) || compare(a.sourceKind, b.sourceKind) || compare(a.sourceName ?? "", b.sourceName ?? ""),
    );
}

const compare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

// The line a completion entry shows beside its name.
export const entrySourceText = (entry: VariableEntry): string =>
  entry.sourceName ? `${entry.sourceKind}:${entry.sourceName}` : entry.sourceKind;
