import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";

export interface SqlRetryRequest {
  sql: string;
  limit?: number;
  sourceType: string;
  sourceId: string;
}

export interface SqlRetryHandle {
  tabId: string;
  sourceType: string;
  sourceId: string;
  canRetry: boolean;
  retry: (request: SqlRetryRequest) => Promise<boolean>;
}

export interface SqlRetryRegistryValue {
  registerSqlRetryHandle: (handle: SqlRetryHandle) => () => void;
  handleFor: (tabId: string | null) => SqlRetryHandle | null;
}

const SqlRetryContext = createContext<SqlRetryRegistryValue | null>(null);

// One retry handle per tab: a newer registration replaces the older, and an
// unregister removes the handle only while it is still that registration.
export function SqlRetryRegistryProvider({ children }: { children: ReactNode }) {
  const handles = useRef(new Map<string, SqlRetryHandle>());
  const [version, setVersion] = useState(0);
  const registerSqlRetryHandle = useCallback((handle: SqlRetryHandle) => {
    handles.current.set(handle.tabId, handle);
    setVersion((n) => n + 1);
    return () => {
      if (handles.current.get(handle.tabId) !== handle) return;
      handles.current.delete(handle.tabId);
      setVersion((n) => n + 1);
    };
  }, []);
  const value = useMemo<SqlRetryRegistryValue>(
    () => ({
      registerSqlRetryHandle,
      handleFor: (tabId) => (tabId === null ? null : (handles.current.get(tabId) ?? null)),
    }),
    // A new value on every change, so readers of a handle see it arrive.
    [registerSqlRetryHandle, version],
  );
  return <SqlRetryContext.Provider value={value}>{children}</SqlRetryContext.Provider>;
}

export function useSqlRetryRegistry(): SqlRetryRegistryValue {
  const value = useContext(SqlRetryContext);
  if (!value) throw new Error("useSqlRetryRegistry must be used within a SqlRetryRegistryProvider");
  return value;
}

// The registry where one is mounted, else null.
export function useOptionalSqlRetryRegistry(): SqlRetryRegistryValue | null {
  return useContext(SqlRetryContext);
}
