import type { Tab } from "../lib/tabs/types";
import { lastPathComponent } from "../environments/model";

export { failureMessage, lastPathComponent } from "../environments/model";

// The records the back end answers about collections, as the screens read
// them (missing lists become empty ones).

export interface WexlDiagnostic {
  code: string;
  message: string;
  path?: string;
  operation?: string;
  field?: string;
  unknownKeys?: string[];
  line?: number;
  column?: number;
}

export type WexlDocument = Record<string, unknown> & { name: string };

export interface WexlDocumentSnapshot {
  path: string;
  sourceDirectory: string;
  revision: string;
  document: WexlDocument;
  diagnostics: WexlDiagnostic[];
}

export interface WexlCollection {
  path: string;
  requests: WexlDocumentSnapshot[];
  diagnostics: WexlDiagnostic[];
}

export interface WexlDiscovery {
  collections: WexlCollection[];
  legacyPaths: string[];
  diagnostics: WexlDiagnostic[];
}

type Loose = Record<string, unknown>;
const isObject = (value: unknown): value is Loose => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

function toDiagnostic(value: unknown): WexlDiagnostic {
  const source = isObject(value) ? value : {};
  const out: WexlDiagnostic = { code: text(source.code), message: text(source.message) };
  if (typeof source.path === "string") out.path = source.path;
  // What the editor needs to place the diagnostic and list the keys it
  // refused.
  if (typeof source.operation === "string") out.operation = source.operation;
  if (typeof source.field === "string") out.field = source.field;
  if (Array.isArray(source.unknownKeys)) out.unknownKeys = source.unknownKeys.filter((key): key is string => typeof key === "string");
  if (typeof source.line === "number") out.line = source.line;
  if (typeof source.column === "number") out.column = source.column;
  return out;
}

export function toSnapshot(value: unknown): WexlDocumentSnapshot {
  const source = isObject(value) ? value : {};
  const document = isObject(source.document) ? source.document : {};
  return {
    path: text(source.path),
    sourceDirectory: text(source.sourceDirectory),
    revision: text(source.revision),
    document: { ...document, name: text(document.name) },
    diagnostics: list(source.diagnostics).map(toDiagnostic),
  };
}

export function toCollection(value: unknown): WexlCollection {
  const source = isObject(value) ? value : {};
  return {
    path: text(source.path),
    requests: list(source.requests).map(toSnapshot),
    diagnostics: list(source.diagnostics).map(toDiagnostic),
  };
}

export function toDiscovery(value: unknown): WexlDiscovery {
  const source = isObject(value) ? value : {};
  return {
    collections: list(source.collections).map(toCollection),
    legacyPaths: list(source.legacyPaths).filter((path): path is string => typeof path === "string"),
    diagnostics: list(source.diagnostics).map(toDiagnostic),
  };
}

// Name rules: what the back end would refuse as a file name is refused
// before any call.
export const NAME_REFUSED = "Enter a name without reserved filename characters.";

const RESERVED = /[\u0000-\u001f\u007f/\\:*?"<>|]/;

export function nameRefused(name: string, kind: "collection" | "request"): boolean {
  const trimmed = name.trim();
  if (trimmed === "" || trimmed.endsWith(".") || RESERVED.test(trimmed)) return true;
  return kind === "request" && trimmed.toLowerCase() === "collection";
}

export function withoutTrailingSeparators(path: string): string {
  return path.replace(/[/\\]+$/, "");
}

export function requestFilePath(collectionPath: string, name: string): string {
  return `${withoutTrailingSeparators(collectionPath)}/${name}.wexl`;
}

export function newWexlDocument(name: string): WexlDocument {
  return { version: "1.0", name, variables: {}, defaults: {}, execution: {}, extensions: {}, operations: [] };
}

// A request tab for a document (opened, new, or just saved).
export function tabFromSnapshot(
  snapshot: Pick<WexlDocumentSnapshot, "path" | "sourceDirectory" | "document"> & { revision?: string },
  options: { profile?: string; keepSnapshot?: WexlDocumentSnapshot } = {},
): Tab {
  const name = snapshot.document.name;
  const tab: Tab = {
    id: `request-wexl-${encodeURIComponent(snapshot.path)}`,
    label: name,
    requestName: name,
    path: `/requests/${encodeURIComponent(snapshot.sourceDirectory)}/${encodeURIComponent(name)}`,
    type: "request",
    profile: options.profile ?? "default",
    folder: lastPathComponent(snapshot.sourceDirectory),
    folderPath: snapshot.sourceDirectory,
    wexlSourceDirectory: snapshot.sourceDirectory,
    operations: [],
    variables: {},
    results: {},
    wexlPath: snapshot.path,
    wexlDraft: snapshot.document,
  };
  if (snapshot.revision) tab.wexlRevision = snapshot.revision;
  if (options.keepSnapshot) tab.wexlSnapshot = options.keepSnapshot;
  return tab;
}

export function openTabFor(tabs: readonly Tab[], wexlPath: string): Tab | undefined {
  return tabs.find((tab) => tab.type === "request" && tab.wexlPath === wexlPath);
}

// The discovery with a collection put in (replacing one of the same path);
// the path is no older collection any more.
export function mergeCollection(discovery: WexlDiscovery | null, collection: WexlCollection): WexlDiscovery {
  const base = discovery ?? { collections: [], legacyPaths: [], diagnostics: [] };
  const at = base.collections.findIndex((known) => known.path === collection.path);
  const collections = at < 0 ? [...base.collections, collection] : base.collections.map((known, i) => (i === at ? collection : known));
  return { ...base, collections, legacyPaths: base.legacyPaths.filter((path) => path !== collection.path) };
}

// The older-collection rows: the back end's older paths and those found by
// failed opens, once each, never a known collection.
export function olderCollectionPaths(discovery: WexlDiscovery | null, found: readonly string[]): string[] {
  const known = new Set((discovery?.collections ?? []).map((collection) => collection.path));
  const out: string[] = [];
  for (const path of [...(discovery?.legacyPaths ?? []), ...found]) {
    if (!known.has(path) && !out.includes(path)) out.push(path);
  }
  return out;
}

export const REQUEST_EXISTS = "A request with this name already exists.";

// A new request clashes with a listed file of that path, a document of that
// name, or a tab already open on the path.
export function requestExists(collection: WexlCollection, name: string, tabs: readonly Tab[]): boolean {
  const path = requestFilePath(collection.path, name);
  return (
    collection.requests.some((request) => request.path === path || request.document.name === name) || openTabFor(tabs, path) !== undefined
  );
}

export function diagnosticLocation(diagnostic: WexlDiagnostic): string | null {
  if (diagnostic.path === undefined) return null;
  let out = diagnostic.path;
  if (diagnostic.line !== undefined) out += `:${diagnostic.line}`;
  if (diagnostic.column !== undefined) out += `:${diagnostic.column}`;
  return out;
}

export function issueCount(count: number): string {
  return `${count} ${count === 1 ? "issue" : "issues"}`;
}

export const isMigrationRequired = (message: string) => message.startsWith("MIGRATION_REQUIRED");

// A load failure of an older request tab that means its file is gone.
export function requestFileMissing(message: string): boolean {
  return /FILE_ERROR:.*(not found|notfound)/is.test(message);
}

export interface RequestPaletteEntry {
  id: string;
  group: "request";
  type: "request";
  label: string;
  subLabel: string;
  secondaryInfo: string;
  detail: string;
  snapshot: WexlDocumentSnapshot;
}

export function requestPaletteEntries(discovery: WexlDiscovery | null): RequestPaletteEntry[] {
  return (discovery?.collections ?? []).flatMap((collection) =>
    collection.requests.map((snapshot) => ({
      id: `request-wexl-${encodeURIComponent(snapshot.path)}`,
      group: "request" as const,
      type: "request" as const,
      label: snapshot.document.name,
      subLabel: lastPathComponent(collection.path),
      secondaryInfo: collection.path,
      detail: collection.path,
      snapshot,
    })),
  );
}

// Dropping answers that are not the newest: every start takes a number and
// only the newest one counts (and none after `stop`).
export class Latest {
  private current = 0;
  private stopped = false;
  start(): number {
    return ++this.current;
  }
  isLatest(token: number): boolean {
    return !this.stopped && token === this.current;
  }
  stop(): void {
    this.stopped = true;
  }
  resume(): void {
    this.stopped = false;
  }
}
