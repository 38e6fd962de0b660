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
