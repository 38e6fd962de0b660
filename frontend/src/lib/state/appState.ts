// The application state as the screens hold it: every field always present,
// defaults when the back end sent none.

export type Status = "idle" | "pending" | "resolved" | "rejected";

export interface RequestCollection {
  folderName: string;
  folderPath: string;
  requests: Array<Record<string, unknown>>;
  collectionEnvironments: Record<string, unknown>;
}

export interface AppStateData {
  profiles: Array<Record<string, unknown>>;
  databases: Record<string, Record<string, unknown>>;
  athenaCatalogs: Record<string, unknown>;
  athenaDatabases: Record<string, unknown>;
  athenaTables: Record<string, unknown>;
  athenaWorkgroups: Record<string, unknown>;
  dsqlClusters: Array<Record<string, unknown>>;
  dsqlConnections: Array<Record<string, unknown>>;
  requestCollections: RequestCollection[];
  environments: Record<string, unknown>;
  tableExports: Array<Record<string, unknown>>;
}

export type AppState = AppStateData & { status: Status };

export function emptyAppState(): AppStateData {
  return {
    profiles: [],
    databases: {},
    athenaCatalogs: {},
    athenaDatabases: {},
    athenaTables: {},
    athenaWorkgroups: {},
    dsqlClusters: [],
    dsqlConnections: [],
    requestCollections: [],
    environments: {},
    tableExports: [],
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function map<T>(value: unknown): Record<string, T> {
  return isObject(value) ? (value as Record<string, T>) : {};
}

function randomId(): string {
  return globalThis.crypto.randomUUID();
}

// Older request collections come back with fresh operation ids and every
// operation "pending", whatever the back end sent.
function normalizeCollection(value: unknown): RequestCollection {
  const source = isObject(value) ? value : {};
  return {
    folderName: typeof source.folderName === "string" ? source.folderName : "",
    folderPath: typeof source.folderPath === "string" ? source.folderPath : "",
    requests: list<unknown>(source.requests).map((request) => {
      const fields = isObject(request) ? request : {};
      return {
        ...fields,
        operations: list<unknown>(fields.operations).map((operation) => ({
          ...(isObject(operation) ? operation : {}),
          id: randomId(),
          status: "pending",
        })),
      };
    }),
    collectionEnvironments: map(source.collectionEnvironments),
  };
}

export function normalizeAppState(payload: unknown): AppStateData {
  const source = isObject(payload) ? payload : {};
  return {
    profiles: list(source.profiles),
    databases: map(source.databases),
    athenaCatalogs: map(source.athenaCatalogs),
    athenaDatabases: map(source.athenaDatabases),
    athenaTables: map(source.athenaTables),
    athenaWorkgroups: map(source.athenaWorkgroups),
    dsqlClusters: list(source.dsqlClusters),
    dsqlConnections: list(source.dsqlConnections),
    requestCollections: list<unknown>(source.requestCollections).map(normalizeCollection),
    environments: map(source.environments),
    tableExports: list(source.tableExports),
  };
}

// The Athena maps of a state: the back end leaves them out of a read when
// they are still at the revision the window named.
const athenaKeys = ["athenaCatalogs", "athenaDatabases", "athenaTables", "athenaWorkgroups"] as const;

// The revision of the Athena maps a read answered with; null when it named none.
export function athenaRevisionOf(payload: unknown): number | null {
  return isObject(payload) && typeof payload.athenaRevision === "number" ? payload.athenaRevision : null;
}

// A read normalised, its Athena maps taken from `held` (the state the read
// named the revision of) when the answer left them out.
export function normalizeAppStateOver(held: AppStateData | null, payload: unknown): AppStateData {
  const next = normalizeAppState(payload);
  if (held === null || !isObject(payload) || athenaKeys.some((key) => key in payload)) return next;
  for (const key of athenaKeys) next[key] = held[key];
  return next;
}

// True when two JSON-like values hold the same data (lossless numbers compare
// by their fields like any other object).
export function sameJsonValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJsonValue(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b) || Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  const aRecord = a as Record<string, unknown>;
  const bRecord = b as Record<string, unknown>;
  let count = 0;
  for (const key in aRecord) {
    if (!Object.hasOwn(aRecord, key)) continue;
    if (!Object.hasOwn(bRecord, key) || !sameJsonValue(aRecord[key], bRecord[key])) return false;
    count++;
  }
  for (const key in bRecord) if (Object.hasOwn(bRecord, key)) count--;
  return count === 0;
}

// A new state read that keeps the previous value of every field whose data
// did not change, so screens that depend on one field are not redrawn when
// another one changes (or when nothing did).
export function shareUnchanged(previous: AppStateData | null, next: AppStateData): AppStateData {
  if (previous === null) return next;
  const shared = { ...next };
  let same = true;
  for (const key of Object.keys(next) as Array<keyof AppStateData>) {
    if (sameJsonValue(previous[key], next[key])) (shared as Record<string, unknown>)[key] = previous[key];
    else same = false;
  }
  return same ? previous : shared;
}

// The asynchronous read of the state.
export interface AsyncState<T> {
  status: Status;
  data: T | null;
  error: unknown;
}

export type AsyncAction<T> =
  | { type: "pending" }
  | { type: "resolved"; data: T }
  | { type: "rejected"; error: unknown };

export function asyncReducer<T>(state: AsyncState<T>, action: AsyncAction<T>): AsyncState<T> {
  switch (action.type) {
    case "pending":
      return { status: "pending", data: state.data, error: null };
    case "resolved":
      return { status: "resolved", data: action.data, error: null };
    case "rejected":
      return { status: "rejected", data: null, error: action.error };
    default:
      throw new Error(`Unhandled action type: ${(action as { type: string }).type}`);
  }
}
