// Reads the table records out of the application state's nested maps
// (profile, then region, then lists), tolerating either records that carry
// their own profile and region or records placed under those keys.

// A DynamoDB table of the state; the table tab is built from it.
export interface TableRecord {
  name: string;
  arn: string;
  region?: string;
  profile: string;
}

// An Athena table of the state, as the Athena tab is opened on it.
export interface AthenaTableRecord {
  id: string;
  name: string;
  profile: string;
  region?: string;
  accountId?: string;
  catalogName?: string;
  databaseName?: string;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function str(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function collect(value: unknown, keys: string[], out: Array<{ record: Record<string, unknown>; keys: string[] }>, key: string) {
  if (Array.isArray(value)) {
    for (const entry of value) collect(entry, keys, out, key);
  } else if (isRecord(value)) {
    if (typeof value.name === "string" && typeof value[key] === "string") {
      out.push({ record: value, keys });
      return;
    }
    for (const [k, v] of Object.entries(value)) collect(v, [...keys, k], out, key);
  }
}

export function athenaTableList(athenaTables: unknown): AthenaTableRecord[] {
  const found: Array<{ record: Record<string, unknown>; keys: string[] }> = [];
  collect(athenaTables, [], found, "id");
  return found.map(({ record, keys }) => ({
    id: record.id as string,
    name: record.name as string,
    profile: str(record.profile) ?? keys[0] ?? "",
    region: str(record.region) ?? keys[1],
    accountId: str(record.accountId),
    catalogName: str(record.catalogName) ?? str(record.catalog),
    databaseName: str(record.databaseName) ?? str(record.database),
  }));
}

export function dynamoTableList(databases: unknown): Array<TableRecord & { region?: string }> {
  const found: Array<{ record: Record<string, unknown>; keys: string[] }> = [];
  collect(databases, [], found, "arn");
  return found.map(({ record, keys }) => ({
    name: record.name as string,
    arn: record.arn as string,
    profile: str(record.profile) ?? keys[0] ?? "",
    region: str(record.region) ?? keys[1],
  }));
}

export interface AthenaTreeNode {
  key: string;
  label: string;
  children: AthenaTreeNode[];
  table?: AthenaTableRecord;
}

// profile > region > catalogue > database > table, groups in the order they
// first appear, tables of a database sorted by name.
export function athenaTree(tables: readonly AthenaTableRecord[]): AthenaTreeNode[] {
  const roots: AthenaTreeNode[] = [];
  const byKey = new Map<string, AthenaTreeNode>();
  const level = (parent: AthenaTreeNode[], key: string, label: string) => {
    let node = byKey.get(key);
    if (!node) {
      node = { key, label, children: [] };
      byKey.set(key, node);
      parent.push(node);
    }
    return node;
  };
  for (const table of tables) {
    const parts = [table.profile, table.region ?? "", table.catalogName ?? "", table.databaseName ?? ""];
    let children = roots;
    let key = "";
    for (const part of parts) {
      key += `\u0000${part}`;
      children = level(children, key, part).children;
    }
    children.push({ key: `${key}\u0000table\u0000${table.id}`, label: table.name, children: [], table });
  }
  const sortTables = (nodes: AthenaTreeNode[]) => {
    for (const node of nodes) {
      if (node.children.length > 0 && node.children.every((c) => c.table)) {
        node.children.sort((a, b) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
      } else sortTables(node.children);
    }
  };
  sortTables(roots);
  return roots;
}

export function athenaTreeKeys(table: AthenaTableRecord): string[] {
  const parts = [table.profile, table.region ?? "", table.catalogName ?? "", table.databaseName ?? ""];
  const keys: string[] = [];
  let key = "";
  for (const part of parts) {
    key += `\u0000${part}`;
    keys.push(key);
  }
  return keys;
}

export interface DynamoRegionGroup {
  key: string;
  region: string;
  tables: Array<TableRecord & { region?: string }>;
}

export interface DynamoProfileGroup {
  key: string;
  profile: string;
  regions: DynamoRegionGroup[];
}

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function dynamoGroupKeys(table: { profile: string; region?: string }): { profileKey: string; regionKey: string } {
  const profileKey = `\u0000${table.profile}`;
  return { profileKey, regionKey: `${profileKey}\u0000${table.region ?? ""}` };
}

// profile > region > tables, every level sorted by name (ties of equal table
// names, in different accounts, by ARN so the order stays stable).
export function dynamoTree(tables: ReadonlyArray<TableRecord & { region?: string }>): DynamoProfileGroup[] {
  const profiles = new Map<string, DynamoProfileGroup>();
  const regions = new Map<string, DynamoRegionGroup>();
  for (const table of tables) {
    const { profileKey, regionKey } = dynamoGroupKeys(table);
    let profile = profiles.get(profileKey);
    if (!profile) {
      profile = { key: profileKey, profile: table.profile, regions: [] };
      profiles.set(profileKey, profile);
    }
    let region = regions.get(regionKey);
    if (!region) {
      region = { key: regionKey, region: table.region ?? "", tables: [] };
      regions.set(regionKey, region);
      profile.regions.push(region);
    }
    region.tables.push(table);
  }
  const out = [...profiles.values()].sort((a, b) => byText(a.profile, b.profile));
  for (const profile of out) {
    profile.regions.sort((a, b) => byText(a.region, b.region));
    for (const region of profile.regions) region.tables.sort((a, b) => byText(a.name, b.name) || byText(a.arn, b.arn));
  }
  return out;
}
