import type { AthenaTableRecord, TableRecord } from "../tabs/ids";

// Reads the table records out of the application state's nested maps
// (profile, then region, then lists), tolerating either records that carry
// their own profile and region or records placed under those keys.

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
