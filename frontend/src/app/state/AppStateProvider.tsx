import { createContext, useCallback, useContext, useEffect, useReducer, useRef, useState, type ReactNode } from "react";

import { useIpc } from "../../lib/ipc/IpcProvider";
import {
  asyncReducer,
  emptyAppState,
  normalizeAppState,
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

const initial: AsyncState<AppStateData> = { status: "idle", data: null, error: null };

// Reads get_app_state once, then again on every app_state_updated. Reads may
// overlap: only the newest one started writes its answer, older answers that
// arrive later are dropped, and so are answers after the provider is gone.
export function AppStateProvider({ children }: { children: ReactNode }) {
  const ipc = useIpc();
  const [read, dispatch] = useReducer(asyncReducer<AppStateData>, initial);
  const [firstReadError, setFirstReadError] = useState<unknown>(null);
  const latest = useRef(0);
  const mounted = useRef(true);
  const loaded = useRef(false);

  const readState = useCallback(() => {
    const generation = ++latest.current;
    const first = !loaded.current;
    if (!first) dispatch({ type: "pending" });
    ipc.invoke("get_app_state").then(
      (payload) => {
        if (!mounted.current || generation !== latest.current) return;
        loaded.current = true;
        setFirstReadError(null);
        dispatch({ type: "resolved", data: normalizeAppState(payload) });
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

  const state: AppState = { ...(read.data ?? emptyAppState()), status: read.status };
  return (
    <AppStateContext.Provider value={{ state, firstReadError, retry: readState }}>
      {read.status === "idle" ? <FirstRead error={firstReadError} retry={readState} /> : children}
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
