// Reading the region results of a discovery, and the pure rules of the
// screens that show them: the item picker's filter and count line, the
// Athena workgroup choice, the first SQL script and the settings tab's
// expansion.

type Loose = Record<string, unknown>;

const isObject = (value: unknown): value is Loose => typeof value === "object" && value !== null && !Array.isArray(value);
const str = (value: unknown): string => (typeof value === "string" ? value : "");
const values = (value: unknown): Loose[] => (isObject(value) ? Object.values(value).filter(isObject) : []);
const list = (value: unknown): Loose[] => (Array.isArray(value) ? value.filter(isObject) : []);

export interface DynamoTable {
  name: string;
  arn: string;
  region: string;
  profile: string;
}

export interface AthenaTable {
  id: string;
  name: string;
  databaseName: string;
  catalogName: string;
  databaseId: string;
  region: string;
  profile: string;
  accountId?: string;
}

export interface AthenaWorkgroup {
  id: string;
  name: string;
  region: string;
  state: string | null;
  isSpark: boolean;
  isQueryReady: boolean;
  hasOutputLocation: boolean;
  managedQueryResultsEnabled: boolean;
  outputLocationRedacted: string | null;
}

export interface DsqlCluster {
  id: string;
  arn: string;
  profile: string;
  region: string;
  status: string | null;
  identifier: string;
  tags: Record<string, string>;
  raw: Loose;
}

export interface DiscoveryResults {
  dynamodbTables: DynamoTable[];
  athenaTables: AthenaTable[];
  athenaDatabases: Loose[];
  athenaWorkgroups: AthenaWorkgroup[];
  dsqlClusters: DsqlCluster[];
}

export function readWorkgroup(w: Loose): AthenaWorkgroup {
  return {
    id: str(w.id),
    name: str(w.name),
    region: str(w.region),
    state: typeof w.state === "string" ? w.state : null,
    isSpark: w.isSpark === true,
    isQueryReady: w.isQueryReady === true,
    hasOutputLocation: w.hasOutputLocation === true,
    managedQueryResultsEnabled: w.managedQueryResultsEnabled === true,
    outputLocationRedacted: typeof w.outputLocationRedacted === "string" ? w.outputLocationRedacted : null,
  };
}

export function readCluster(c: Loose, region: string): DsqlCluster {
  const tags: Record<string, string> = {};
  if (isObject(c.tags)) for (const [key, value] of Object.entries(c.tags)) if (typeof value === "string") tags[key] = value;
  return {
    id: str(c.id) || str(c.identifier),
    arn: str(c.arn),
    profile: str(c.profile),
    region: str(c.region) || region,
    status: typeof c.status === "string" ? c.status : null,
    identifier: str(c.identifier) || str(c.id),
    tags,
    raw: c,
  };
}

export function clusterName(cluster: DsqlCluster): string {
  return cluster.tags.Name || cluster.identifier;
}

// The saved connection used last: ISO times compare as text, never-used ones
// come last and ties keep their order; null for an empty list.
export function newestUsed<T extends { lastUsedAt?: unknown }>(saved: readonly T[]): T | null {
  return [...saved].sort((a, b) => String(b.lastUsedAt ?? "").localeCompare(String(a.lastUsedAt ?? "")))[0] ?? null;
}

export function readResults(regionResults: readonly unknown[]): DiscoveryResults {
  const out: DiscoveryResults = { dynamodbTables: [], athenaTables: [], athenaDatabases: [], athenaWorkgroups: [], dsqlClusters: [] };
  for (const result of regionResults.filter(isObject)) {
    const region = str(result.region);
    const dynamodb = isObject(result.dynamodb) ? result.dynamodb : {};
    for (const t of values(dynamodb.tables))
      out.dynamodbTables.push({ name: str(t.name), arn: str(t.arn), region: str(t.region) || region, profile: str(t.profile) });
    const athena = isObject(result.athena) ? result.athena : {};
    for (const t of values(athena.tables))
      out.athenaTables.push({
        id: str(t.id),
        name: str(t.name),
        databaseName: str(t.databaseName),
        catalogName: str(t.catalogName),
        databaseId: str(t.databaseId),
        region: str(t.region) || region,
        profile: str(t.profile),
        accountId: typeof t.accountId === "string" ? t.accountId : undefined,
      });
    out.athenaDatabases.push(...values(athena.databases));
    for (const w of values(athena.workgroups)) out.athenaWorkgroups.push({ ...readWorkgroup(w), region: str(w.region) || region });
    const dsql = isObject(result.dsql) ? result.dsql : {};
    for (const c of list(dsql.clusters)) out.dsqlClusters.push(readCluster(c, region));
  }
  return out;
}

// ---- Item picker ---------------------------------------------------------------

export const PICKER_LIMIT = 50;

export interface PickerItem {
  key: string;
  name: string;
  region: string;
}

export function sortItems<T extends PickerItem>(items: readonly T[]): T[] {
  return [...items].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : a.region < b.region ? -1 : a.region > b.region ? 1 : 0));
}

export function filterItems<T extends PickerItem>(items: readonly T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [...items];
  return items.filter((item) => item.name.toLowerCase().includes(q) || item.region.includes(q));
}

// Counts as the discovery screens write them: "2,000", "1 table", "3 tables".
export const grouped = (n: number) => n.toLocaleString("en-US");
export const plural = (n: number, one: string, many: string) => `${grouped(n)} ${n === 1 ? one : many}`;

// `noun` is the singular and the plural, as "table" and "tables".
export function pickerCountLine(count: number, matches: number, noun: readonly [string, string], query: string, cut: boolean): string {
  const q = query.trim();
  const [one, many] = noun;
  const head =
    q === ""
      ? `${plural(count, one, many)}, A to Z`
      : `${grouped(matches)} of ${plural(count, one, many)} ${matches === 1 ? "matches" : "match"} “${q}”`;
  return cut ? `${head} · showing the first ${PICKER_LIMIT}` : head;
}

// ---- Athena workgroups ------------------------------------------------------------

function rank(w: AthenaWorkgroup): number {
  const enabled = w.state === "ENABLED";
  if (enabled && !w.isSpark && w.isQueryReady) return 0;
  if (enabled && !w.isSpark) return 1;
  if (w.isSpark) return 2;
  return 3;
}

export function orderWorkgroups(workgroups: readonly AthenaWorkgroup[]): AthenaWorkgroup[] {
  return [...workgroups].sort((a, b) => rank(a) - rank(b) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

export interface WorkgroupChoice {
  chosen: AthenaWorkgroup | null;
  ordered: AthenaWorkgroup[];
  title: string;
  text: string[];
}

export function chooseWorkgroup(workgroups: readonly AthenaWorkgroup[], region: string, pickedName: string | null): WorkgroupChoice {
  const ordered = orderWorkgroups(workgroups.filter((w) => w.region === region));
  const picked = pickedName === null ? undefined : ordered.find((w) => w.name === pickedName);
  const chosen = picked ?? ordered.find((w) => rank(w) === 0) ?? null;
  if (!chosen) {
    return { chosen, ordered, title: `No workgroup in ${region} can save results`, text: ["You can still open a table and set an output location in its settings."] };
  }
  const text: string[] = [];
  const ready = rank(chosen) === 0;
  if (ready && !picked) {
    const primary = ordered.find((w) => w.name === "primary");
    if (primary && !primary.hasOutputLocation && !primary.managedQueryResultsEnabled)
      text.push(`primary has no place to save results, so Corvabel picked ${chosen.name}.`);
    else text.push(`Corvabel picked ${chosen.name}, the first workgroup that can save results.`);
  }
  if (ready && chosen.outputLocationRedacted) text.push(`Results go to ${chosen.outputLocationRedacted}.`);
  if (!ready) text.push(`${chosen.name} isn’t ready to run queries and save results.`);
  return { chosen, ordered, title: `Queries in ${region} run in the ${chosen.name} workgroup`, text };
}

// ---- First SQL script ----------------------------------------------------------------

export interface CatalogRelation {
  schema: string;
  name: string;
  kind: string; // "table", "view", "materializedView" ...
}

export function quoteIdent(name: string): string {
  return `"${name.replace(/"/g, '""')}"`;
}

const isView = (kind: string) => /view/i.test(kind);

export function firstTable(relations: readonly CatalogRelation[]): CatalogRelation | null {
  const sorted = [...relations].sort((a, b) => {
    if (a.schema !== b.schema) {
      if (a.schema === "public") return -1;
      if (b.schema === "public") return 1;
      return a.schema < b.schema ? -1 : 1;
    }
    const av = isView(a.kind) ? 1 : 0;
    const bv = isView(b.kind) ? 1 : 0;
    return av - bv || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  });
  return sorted.find((r) => !isView(r.kind)) ?? null;
}

export function firstScript(clusterName: string, region: string | null, role: string, relations: readonly CatalogRelation[] | null): string {
  const lines = [`-- Connected to ${clusterName}${region ? ` (${region})` : ""} as ${role}.`];
  const table = relations ? firstTable(relations) : null;
  if (table) {
    lines.push("-- Your tables are in the sidebar. Try a first query:", "SELECT *", `FROM ${quoteIdent(table.schema)}.${quoteIdent(table.name)}`, "LIMIT 20;");
  }
  return `${lines.join("\n")}\n`;
}

// ---- Settings tab -------------------------------------------------------------------

export const EXPAND_LIMIT = 2_000;

export interface RegionView {
  region: string;
  dynamoTables: DynamoTable[];
  dynamoError: string | null;
  athenaTables: AthenaTable[];
  athenaError: string | null;
  branchErrors: Loose[];
  hasDsql: boolean;
  dsqlClusters: DsqlCluster[];
  dsqlError: string | null;
  dsqlNotice: string | null;
  athenaCatalogs: Loose[];
  athenaDatabases: Loose[];
  athenaWorkgroupCount: number;
}

const errorText = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

export function readRegionView(value: unknown): RegionView {
  const r = isObject(value) ? value : {};
  const region = str(r.region);
  const dynamodb = isObject(r.dynamodb) ? r.dynamodb : {};
  const athena = isObject(r.athena) ? r.athena : {};
  const dsql = isObject(r.dsql) ? r.dsql : null;
  const single = readResults([r]);
  return {
    region,
    dynamoTables: single.dynamodbTables,
    dynamoError: errorText(dynamodb.error),
    athenaTables: single.athenaTables,
    athenaError: errorText(athena.error),
    branchErrors: list(athena.branchErrors),
    hasDsql: dsql !== null,
    dsqlClusters: single.dsqlClusters,
    dsqlError: dsql ? errorText(dsql.error) : null,
    dsqlNotice: dsql && isObject(dsql.notice) ? str(dsql.notice.kind) : null,
    athenaCatalogs: values(athena.catalogs),
    athenaDatabases: values(athena.databases),
    athenaWorkgroupCount: values(athena.workgroups).length,
  };
}

export const regionHasError = (r: RegionView) => r.dynamoError !== null || r.athenaError !== null || r.branchErrors.length > 0;
export const regionTableCount = (r: RegionView) => r.dynamoTables.length + r.athenaTables.length;

export function worthShowing(r: RegionView): boolean {
  return regionTableCount(r) > 0 || r.dsqlClusters.length > 0 || regionHasError(r);
}

// The regions expanded when results arrive: every region worth showing,
// unless the whole lot is too big to draw at once.
export function initialExpansion(regions: readonly RegionView[]): Set<string> {
  const total = regions.reduce((sum, r) => sum + regionTableCount(r), 0);
  if (total > EXPAND_LIMIT) return new Set();
  return new Set(regions.filter(worthShowing).map((r) => r.region));
}

export function resultsFooter(regions: readonly RegionView[]): string {
  const ok = regions.filter((r) => r.dynamoError === null && r.athenaError === null).length;
  const total = regions.reduce((sum, r) => sum + regionTableCount(r), 0);
  return `Total regions: ${regions.length} | Successful: ${ok} | Total tables: ${total}`;
}
