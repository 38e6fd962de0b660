import { useMemo, type ReactNode } from "react";

import { useOptionalEnvironmentContext } from "../../environments/EnvironmentProvider";
import type { AppEnvironment } from "../../environments/model";
import { VariableCatalogProvider } from "./ExpressionInput";
import { buildVariableCatalog, type CatalogInput, type VariableCatalog } from "./variableCatalog";

// The catalogue of the request editor: the document's own variable names
// (their values are the document's business, not the completion's), the
// enabled variables of the chosen global environment and those of the chosen
// collection environment when that environment belongs to the document's
// collection. No runtime results.

export interface EnvironmentChoice {
  selectedGlobalEnvironment: AppEnvironment | null;
  selectedCollectionEnvironment: AppEnvironment | null;
  // The collection the chosen collection environment belongs to.
  activeCollectionPath: string | null;
}

// Names of the document's `variables`: the keys of its map, or the names of
// a list of names or {name} records.
export function requestVariableNames(variables: unknown): string[] {
  if (Array.isArray(variables)) {
    return variables.flatMap((v) =>
      typeof v === "string" ? [v] : typeof v === "object" && v !== null && typeof (v as { name?: unknown }).name === "string" ? [(v as { name: string }).name] : [],
    );
  }
  if (typeof variables === "object" && variables !== null) {
    const record = variables as Record<string, unknown>;
    // A tagged map value carries its entries under `value`.
    if ((record.type === "map" || record.type === "nativeMap") && typeof record.value === "object" && record.value !== null) {
      return Object.keys(record.value as object);
    }
    return Object.keys(record);
  }
  return [];
}

const samePath = (a: string | null, b: string | null) => a !== null && b !== null && a.replace(/\/+$/, "") === b.replace(/\/+$/, "");

const enabledOf = (environment: AppEnvironment) => ({
  name: environment.name,
  variables: environment.variables
    .filter((v) => v.enabled)
    .map((v) => ({ key: v.name, value: v.value, enabled: true, secret: v.isSecret })),
});

export function requestCatalogInput(variables: unknown, choice: EnvironmentChoice | null, collectionPath: string | null): CatalogInput {
  const input: CatalogInput = { requestVariables: requestVariableNames(variables).map((name) => ({ name })) };
  if (choice?.selectedGlobalEnvironment) input.globalEnvironment = enabledOf(choice.selectedGlobalEnvironment);
  if (choice?.selectedCollectionEnvironment && samePath(choice.activeCollectionPath, collectionPath)) {
    input.collectionEnvironment = enabledOf(choice.selectedCollectionEnvironment);
  }
  return input;
}

export function useRequestVariableCatalog(variables: unknown, collectionPath: string | null): VariableCatalog {
  const environments = useOptionalEnvironmentContext();
  const global = environments?.selectedGlobalEnvironment ?? null;
  const collection = environments?.selectedCollectionEnvironment ?? null;
  const active = environments?.activeCollectionPath ?? null;
  const names = requestVariableNames(variables).join("\u0000");
  return useMemo(
    () =>
      buildVariableCatalog(
        requestCatalogInput(names === "" ? [] : names.split("\u0000"), { selectedGlobalEnvironment: global, selectedCollectionEnvironment: collection, activeCollectionPath: active }, collectionPath),
      ),
    [names, global, collection, active, collectionPath],
  );
}

// Provides the request editor's catalogue to every expression input below.
export function RequestVariableCatalogProvider({
  variables,
  collectionPath,
  children,
}: {
  variables: unknown;
  collectionPath: string | null;
  children: ReactNode;
}) {
  const catalog = useRequestVariableCatalog(variables, collectionPath);
  return <VariableCatalogProvider value={catalog}>{children}</VariableCatalogProvider>;
}
