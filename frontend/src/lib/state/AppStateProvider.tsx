import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";

import { useIpc } from "../ipc/IpcProvider";
import {
  asyncReducer,
  athenaRevisionOf,
  emptyAppState,
  normalizeAppStateOver,
  shareUnchanged,
  type AppState,
  type AppStateData,
  type AsyncState,
} from "./appState";

interface AppStateContextValue {
  state: AppState;
  firstReadError: unknown;
  retry: () => void;
}

const AppStateContext = createContext<AppStateContextValue | null>(null);

// The same state for readers that want one part of it: they subscribe here
// and redraw only when the part they select changes.
class AppStateStore {
  value: AppState | null = null;
  private readonly listeners = new Set<() => void>();
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };
  notify() {
    for (const listener of this.listeners) listener();
  }
}

const AppStateStoreContext = createContext<AppStateStore | null>(null);

const initial: AsyncState<AppStateData> = { status: "idle", data: null, error: null };

// Reads get_app_state once, then again on every app_state_updated. Reads may
// overlap: only the newest one started writes its answer, older answers that
// arrive later are dropped, and so are answers after the provider is gone.
// Each read names the Athena revision of the state last read, so the back end
// sends the Athena maps (the bulk of the state) only when they changed.
export function AppStateProvider({ children }: { children: ReactNode }) {
  const ipc = useIpc();
  const [read, dispatch] = useReducer(asyncReducer<AppStateData>, initial);
  const [firstReadError, setFirstReadError] = useState<unknown>(null);
  const latest = useRef(0);
  const lastData = useRef<AppStateData | null>(null);
  const lastAthenaRevision = useRef<number | null>(null);
  const mounted = useRef(true);
  const loaded = useRef(false);

  const readState = useCallback(() => {
    const generation = ++latest.current;
    const first = !loaded.current;
    if (!first) dispatch({ type: "pending" });
    // The state whose Athena maps the answer may leave out as unchanged.
    const held = lastData.current;
    const heldRevision = held === null ? null : lastAthenaRevision.current;
    const read = heldRevision === null ? ipc.invoke("get_app_state") : ipc.invoke("get_app_state", { athenaRevision: heldRevision });
    read.then(
      (payload) => {
        if (!mounted.current || generation !== latest.current) return;
        // When the first state arrived: start-up is timed against it.
        if (!loaded.current && performance.getEntriesByName("corvabel:state-read").length === 0) {
          performance.mark("corvabel:state-read");
        }
        loaded.current = true;
        setFirstReadError(null);
        const data = shareUnchanged(lastData.current, normalizeAppStateOver(heldRevision === null ? null : held, payload));
        lastData.current = data;
        lastAthenaRevision.current = athenaRevisionOf(payload);
        dispatch({ type: "resolved", data });
      },
      (error: unknown) => {
        if (!mounted.current || generation !== latest.current) return;
        if (first && !loaded.current) {
          setFirstReadError(error);
        } else {
          dispatch({ type: "rejected", error });
        }
      },
    );
  }, [ipc]);

  useEffect(() => {
    mounted.current = true;
    readState();
    let unlisten: (() => void) | null = null;
    let gone = false;
    ipc
      .listen("app_state_updated", () => {
        readState();
      })
      .then(
        (stop) => {
          if (gone) stop();
          else unlisten = stop;
        },
        (error: unknown) => console.error("Failed to listen to app_state_updated", error),
      );
    return () => {
      gone = true;
      mounted.current = false;
      unlisten?.();
    };
  }, [ipc, readState]);

  const state: AppState = useMemo(() => ({ ...(read.data ?? emptyAppState()), status: read.status }), [read.data, read.status]);
  const [store] = useState(() => new AppStateStore());
  // Readers drawn in this pass see the new state at once; the others are
  // told once it is committed.
  store.value = state;
  useLayoutEffect(() => store.notify(), [store, state]);
  return (
    <AppStateContext.Provider value={{ state, firstReadError, retry: readState }}>
      <AppStateStoreContext.Provider value={store}>
        {read.status === "idle" ? <FirstRead error={firstReadError} retry={readState} /> : children}
      </AppStateStoreContext.Provider>
    </AppStateContext.Provider>
  );
}

// Nothing of the screens exists before the first state was read; a failed
// first read is shown with a way to try again.
function FirstRead({ error, retry }: { error: unknown; retry: () => void }) {
  if (error === null) return null;
  return (
    <div role="alert" className="m-8 rounded border border-red-300 bg-red-50 p-4 text-sm text-red-900">
      <p>The application state could not be read: {typeof error === "string" ? error : JSON.stringify(error)}</p>
      <button type="button" className="mt-3 rounded bg-red-700 px-3 py-1 text-white" onClick={retry}>
        Try again
      </button>
    </div>
  );
}

export function useAppState(): AppState {
  const value = useContext(AppStateContext);
  if (!value) throw new Error("useAppState must be used within an AppStateProvider");
  return value.state;
}

// One part of the state (a field, or a value derived from fields, compared
// with Object.is): the caller redraws only when that part changes.
export function useAppStateSelector<T>(select: (state: AppState) => T): T {
  const store = useContext(AppStateStoreContext);
  if (!store) throw new Error("useAppStateSelector must be used within an AppStateProvider");
  return useSyncExternalStore(store.subscribe, () => select(store.value as AppState));
}

const NO_STORE = { subscribe: () => () => {}, value: null };
const EMPTY_STATE: AppState = { ...emptyAppState(), status: "idle" };

// As useAppStateSelector, reading the empty state outside the provider (for
// editors that are also shown on their own).
export function useOptionalAppStateSelector<T>(select: (state: AppState) => T): T {
  const store = useContext(AppStateStoreContext) ?? NO_STORE;
  return useSyncExternalStore(store.subscribe, () => select((store.value as AppState | null) ?? EMPTY_STATE));
}
