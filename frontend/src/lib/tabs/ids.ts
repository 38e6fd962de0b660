// Identity, path and label of every tab kind, and the tab records the
// constructors build. Pure: the provider adds them.

import type { AthenaTableRecord, TableRecord } from "../state/stateRecords";
import { DEFAULT_SOURCE_TYPE, SNAPSHOT_SOURCES, snapshotSource } from "./sources";
import type { DsqlTab, SqlTab, Tab } from "./types";

const enc = encodeURIComponent;

// Like enc, with "." also escaped, so "a.b" in schema "public" and "b" in
// schema "public.a" get different ids.
export function encDotted(text: string): string {
  return enc(text).replaceAll(".", "%2E");
}

// A table is opened per profile: the same ARN is reached by every profile
// of its account, and each tab reads and writes with its own profile's
// credentials. The profile is encoded (it holds no ":" then), so the ARN
// after it, which begins "arn:", keeps the id unambiguous.
export function tableTabId(profile: string, tableArn: string): string {
  return `table-${enc(profile)}-${tableArn}`;
}

export function newTableTab(table: TableRecord): Tab {
  return {
    id: tableTabId(table.profile, table.arn),
    label: table.name,
    path: `/tabs/profiles/${table.profile}/tables/${enc(table.arn)}`,
    profile: table.profile,
    type: "table",
    tableArn: table.arn,
  };
}

// Fields a table tab gets the first time it is added.
export function tableTabDefaults(): Record<string, unknown> {
  return {
    mode: "scan",
    queryParams: { indexName: "base-table", pk: { type: "string", value: "" } },
    scanParams: null,
    attributes: [],
  };
}

function randomUuid(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return "";
}

export interface RequestOperation {
  id?: string;
  status?: string;
  [field: string]: unknown;
}

export interface OlderRequest {
  name: string;
  operations?: RequestOperation[];
  variables?: unknown;
  [field: string]: unknown;
}

export function newRequestTab(folderName: string, folderPath: string, request: OlderRequest): Tab {
  return {
    id: `request-${enc(folderPath)}-${request.name}`,
    label: request.name,
    path: `/requests/${enc(folderPath)}/${enc(request.name)}`,
    profile: "default",
    type: "request",
    folder: folderName,
    folderPath,
    requestName: request.name,
    operations: (request.operations ?? []).map((operation) => ({
      ...operation,
      id: operation.id ?? randomUuid(),
      status: operation.status ?? "pending",
    })),
    results: [],
    variables: request.variables,
  };
}

export interface RequestDocumentRef {
  path: string; // the document's file
  name: string; // the document's name
  sourceDirectory: string;
  collectionPath: string;
  revision?: unknown;
  draft?: unknown;
}

function lastComponent(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] ?? trimmed;
}

export function newRequestDocumentTab(doc: RequestDocumentRef): Tab {
  const tab: Tab = {
    id: `request-wexl-${enc(doc.path)}`,
    label: doc.name,
    path: `/requests/${enc(doc.sourceDirectory)}/${enc(doc.name)}`,
    profile: "default",
    type: "request",
    folder: lastComponent(doc.collectionPath),
    folderPath: doc.sourceDirectory,
    requestName: doc.name,
    operations: [],
    variables: [],
    results: [],
    wexlPath: doc.path,
    wexlRevision: doc.revision,
    wexlSourceDirectory: doc.sourceDirectory,
  };
  if (doc.draft !== undefined) tab.wexlDraft = doc.draft;
  return tab;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// "MMM d, HH:mm" in local time, or null when the text is no time.
export function formatSnapshotTime(text: string | null | undefined): string | null {
  if (!text) return null;
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return null;
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${MONTHS[date.getMonth()]} ${date.getDate()}, ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

export interface SnapshotSummary {
  snapshotId: string;
  sourceType?: string;
  tableArn?: string;
  tableName?: string;
  createdAt?: string;
  completedAt?: string | null;
  artifactFormat?: string;
}

export function newSnapshotTab(snapshot: SnapshotSummary): Tab {
  const sourceType = snapshotSource(snapshot.sourceType).type;
  const when = formatSnapshotTime(snapshot.completedAt || snapshot.createdAt);
  return {
    id: `sql-${sourceType}-${snapshot.snapshotId}`,
    label: when === null ? snapshotSource(sourceType).label : `${snapshot.tableName ?? ""} - ${when}`,
    path: `/tabs/query/${sourceType}/${enc(snapshot.snapshotId)}`,
    profile: "local",
    type: "sql",
    sourceType,
    sourceId: snapshot.snapshotId,
    tableArn: snapshot.tableArn,
    tableName: snapshot.tableName,
    snapshotCompletedAt: snapshot.completedAt ?? null,
    artifactFormat: snapshot.artifactFormat,
  };
}

// The canonical identity of a table tab: its profile and table ARN (else
// the ARN an older list kept as the id).
export function canonicalTableTab(tab: Tab): Tab {
  const tableArn = typeof tab.tableArn === "string" && tab.tableArn !== "" ? tab.tableArn : tab.id;
  const id = tableTabId(tab.profile, tableArn);
  return tab.id === id && tab.tableArn === tableArn ? tab : { ...tab, id, tableArn };
}

// The canonical identity of a sql tab: its source type (default the
// snapshot source), its source id (else read from an old id "sql-<id>" or
// "sql-<type>-<id>"), and the id made of both.
export function canonicalSqlTab(tab: Tab): SqlTab {
  const sqlTab = tab as SqlTab;
  const sourceType = sqlTab.sourceType || DEFAULT_SOURCE_TYPE;
  let sourceId = sqlTab.sourceId;
  if (!sourceId) {
    let rest = tab.id.startsWith("sql-") ? tab.id.slice(4) : tab.id;
    const prefix = Object.keys(SNAPSHOT_SOURCES)
      .filter((name) => rest.startsWith(`${name}-`))
      .sort((a, b) => b.length - a.length)[0];
    if (prefix) rest = rest.slice(prefix.length + 1);
    sourceId = rest;
  }
  return { ...sqlTab, sourceType, sourceId, id: `sql-${sourceType}-${sourceId}` };
}

// The Athena editor's starting state for a table, supplied by the Athena
// screen when it exists; until then an empty filter.
export type AthenaInitialState = (table: AthenaTableRecord) => Record<string, unknown>;

export const emptyAthenaState: AthenaInitialState = () => ({
  inputMode: "filter",
  filterParams: null,
  queryText: "",
  lastGeneratedSql: "",
});

export function newAthenaTab(table: AthenaTableRecord, initial: AthenaInitialState = emptyAthenaState): Tab {
  return {
    id: `athena-${table.id}`,
    label: table.name,
    path: `/athena/${enc(table.id)}`,
    profile: table.profile,
    type: "athena",
    region: table.region,
    accountId: table.accountId,
    catalogName: table.catalogName,
    databaseName: table.databaseName,
    tableName: table.name,
    tableId: table.id,
    ...initial(table),
  };
}

export interface DsqlConnectionRecord {
  id: string;
  profileName: string;
}

// Eight random characters: the start of a random UUID, else the time in
// base 36 and four random base-36 characters.
export function consoleSuffix(): string {
  const uuid = randomUuid();
  if (uuid) return uuid.slice(0, 8);
  return Date.now().toString(36) + Array.from({ length: 4 }, () => Math.floor(Math.random() * 36).toString(36)).join("");
}

export function newDsqlConsoleTab(connection: DsqlConnectionRecord, displayName: string, openTabs: readonly Tab[]): DsqlTab {
  const id = `dsql-${connection.id}-console-${consoleSuffix()}`;
  const open = openTabs.filter(
    (tab) => tab.type === "dsql" && (tab as DsqlTab).connectionId === connection.id && ((tab as DsqlTab).target?.kind ?? "console") === "console",
  ).length;
  const base = `${displayName} · console`;
  return {
    id,
    label: open > 0 ? `${base} ${open + 1}` : base,
    path: `/dsql/${enc(id)}`,
    profile: connection.profileName,
    type: "dsql",
    connectionId: connection.id,
    target: { kind: "console" },
    inputMode: "sql",
    queryText: "",
  };
}

// The DSQL table editor's starting filter state, supplied by its screen;
// until then an empty filter.
export type DsqlTableInitialState = (schema: string, table: string) => Record<string, unknown>;

export function newDsqlTableTab(
  connection: DsqlConnectionRecord,
  schema: string,
  table: string,
  initial: DsqlTableInitialState = () => ({ filterParams: null, queryText: "", lastGeneratedSql: "", syncedSql: "" }),
): DsqlTab {
  const id = `dsql-${connection.id}-table-${encDotted(schema)}.${encDotted(table)}`;
  return {
    id,
    label: schema === "public" ? table : `${table} · ${schema}`,
    path: `/dsql/${enc(id)}`,
    profile: connection.profileName,
    type: "dsql",
    connectionId: connection.id,
    target: { kind: "table", schema, table },
    queryText: "",
    ...initial(schema, table),
    inputMode: "filter",
  };
}

export const SETTINGS_TAB_ID = "settings:table-discovery";

export function newSettingsTab(): Tab {
  return {
    id: SETTINGS_TAB_ID,
    label: "Discover Tables",
    path: "/tabs/settings/table-discovery",
    profile: "settings",
    type: "settings",
    settingsKind: "table-discovery",
  };
}

// The fields a tab of its kind gets on its first add.
export function withKindDefaults(tab: Tab): Tab {
  if (tab.type === "table") return { ...tableTabDefaults(), ...tab };
  if (tab.type === "sql" && (tab.queryText === undefined || tab.queryText === null)) {
    return { ...tab, queryText: snapshotSource(tab.sourceType as string | undefined).defaultQuery };
  }
  return tab;
}
