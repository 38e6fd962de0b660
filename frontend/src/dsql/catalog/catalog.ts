// The catalogue of a DSQL connection: its order, the sidebar's row counts,
// when a served stored copy calls for a reload, and which description shows.

export type DsqlRelationKind = "table" | "view" | "materializedView" | "foreignTable" | "partitionedTable";

export interface DsqlTableSummary {
  schema: string;
  name: string;
  kind: DsqlRelationKind | string;
  estimatedRows?: number | null;
  comment?: string | null;
}

export interface DsqlCatalog {
  connectionId: string;
  loadedAt: string;
  isStale: boolean;
  schemas: Array<{ name: string }>;
  tables: DsqlTableSummary[];
}

export interface CatalogSchema {
  name: string;
  relations: DsqlTableSummary[];
}

export const isViewKind = (kind: string) => kind === "view" || kind === "materializedView";

const compare = (a: string, b: string) => a.localeCompare(b);

// Schemas "public" first, then by name, every listed one shown even when
// empty; in each, tables before views, then by name.
export function orderCatalog(catalog: Pick<DsqlCatalog, "schemas" | "tables">): CatalogSchema[] {
  const bySchema = new Map<string, DsqlTableSummary[]>();
  for (const schema of catalog.schemas) if (!bySchema.has(schema.name)) bySchema.set(schema.name, []);
  for (const table of catalog.tables) bySchema.set(table.schema, [...(bySchema.get(table.schema) ?? []), table]);
  return [...bySchema.entries()]
    .sort(([a], [b]) => (a === "public" ? -1 : b === "public" ? 1 : compare(a, b)))
    .map(([name, relations]) => ({
      name,
      relations: [...relations].sort((a, b) => Number(isViewKind(a.kind)) - Number(isViewKind(b.kind)) || compare(a.name, b.name)),
    }));
}

// The catalogue for the console editor's completions.
export function editorCatalog(catalog: Pick<DsqlCatalog, "schemas" | "tables">): {
  schemas: Array<{ name: string; tables: string[] }>;
  defaultSchema?: string;
} {
  const schemas = orderCatalog(catalog).map((s) => ({ name: s.name, tables: s.relations.map((r) => r.name) }));
  return schemas.some((s) => s.name === "public") ? { schemas, defaultSchema: "public" } : { schemas };
}

// The sidebar's badge: "view" for views, else the estimate when known.
export function relationBadge(relation: DsqlTableSummary): string | null {
  if (isViewKind(relation.kind)) return "view";
  const n = relation.estimatedRows;
  if (n === null || n === undefined || n < 0) return null;
  if (n < 1000) return `≈${n}`;
  if (n < 1_000_000) return `≈${Math.round(n / 1000)}k`;
  return `≈${(n / 1_000_000).toFixed(1)}M`;
}

// A normal load answered with a copy older than the load itself: the back
// end served its stored catalogue, so a reload follows at once.
export function servedStoredCopy(loadedAt: string, loadStartedAt: number): boolean {
  const at = Date.parse(loadedAt);
  return !Number.isNaN(at) && at < loadStartedAt;
}

export const CATALOG_LOAD_FALLBACK = "Couldn't load the catalog.";

// ---- table descriptions ----

export interface DsqlColumnDescription {
  name: string;
  typeName: string;
  baseType?: string | null;
  nullable: boolean;
  default?: string | null;
  identity?: string | null;
  generated?: string | null;
  comment?: string | null;
}

export interface DsqlEditability {
  editable: boolean;
  reason?: string | null;
  keyColumns: string[];
}

export interface DsqlTableDescription {
  schema: string;
  name: string;
  kind: string;
  columns: DsqlColumnDescription[];
  primaryKey: string[];
  indexes: Array<{ name: string; definition: string; isUnique: boolean; isPrimary: boolean; state: "valid" | "building" | "invalid" | string }>;
  foreignKeys: Array<{
    name: string;
    columns: string[];
    referencedSchema: string;
    referencedTable: string;
    referencedColumns: string[];
    onUpdate?: string;
    onDelete?: string;
  }>;
  editability: DsqlEditability;
  estimatedRows?: number | null;
  comment?: string | null;
  ddl: string;
}

export interface StoredDescription {
  description: DsqlTableDescription;
  loadedAt: string;
}

export type DescriptionView =
  | { status: "loaded"; description: DsqlTableDescription; cached: boolean; loadedAt: string; refreshError: string | null }
  | { status: "loading" }
  | { status: "error"; message: string };

// The fresh description wins; else the stored copy, marked cached.
export function descriptionView(input: {
  fresh: { description: DsqlTableDescription; receivedAt: string } | undefined;
  freshError: string | null;
  stored: StoredDescription | null | undefined;
  storedPending: boolean;
}): DescriptionView {
  if (input.fresh)
    return { status: "loaded", description: input.fresh.description, cached: false, loadedAt: input.fresh.receivedAt, refreshError: input.freshError };
  if (input.stored)
    return { status: "loaded", description: input.stored.description, cached: true, loadedAt: input.stored.loadedAt, refreshError: input.freshError };
  if (input.freshError === null || input.storedPending) return { status: "loading" };
  return { status: "error", message: input.freshError || "The table could not be described." };
}

export function indexBadge(index: DsqlTableDescription["indexes"][number]): { text: string; tooltip?: string } {
  if (index.state === "invalid")
    return {
      text: "invalid",
      tooltip:
        "The background build failed (for example, a unique index found duplicate values), so queries don't use this index. It still holds its name: drop it with DROP INDEX before creating it again.",
    };
  if (index.state === "building")
    return { text: "building", tooltip: "CREATE INDEX ASYNC is still running. Queries don't use this index until it finishes." };
  if (index.isPrimary) return { text: "primary" };
  if (index.isUnique) return { text: "unique" };
  const method = /\bUSING\s+(\w+)/i.exec(index.definition)?.[1];
  return { text: (method ?? "index").toLowerCase() };
}

export function columnLine(column: DsqlColumnDescription, primaryKey: readonly string[]): string {
  const parts = [column.baseType ? `${column.typeName} (${column.baseType})` : column.typeName];
  if (primaryKey.includes(column.name)) parts.push("PK");
  if (column.identity) parts.push(`identity ${column.identity.toLowerCase()}`);
  if (column.generated) parts.push(`generated ${column.generated}`);
  if (column.default) parts.push(`default ${column.default}`);
  if (column.nullable) parts.push("nullable");
  return parts.join(" · ");
}

export function foreignKeyLine(fk: DsqlTableDescription["foreignKeys"][number], tableSchema: string): string {
  const target = fk.referencedSchema === tableSchema ? fk.referencedTable : `${fk.referencedSchema}.${fk.referencedTable}`;
  return `${fk.columns.join(", ")} → ${target}(${fk.referencedColumns.join(", ")})`;
}

// The identity a connection's cache entries belong to.
export const connectionIdentity = (c: { profileName: string; clusterArn: string; role: string }) =>
  JSON.stringify([c.profileName, c.clusterArn, c.role]);
