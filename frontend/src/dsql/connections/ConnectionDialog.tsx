import { createContext, useContext, useMemo, useState, type ReactNode } from "react";

import { lazyScreen } from "../../lib/area/lazyScreen";
import { DsqlCacheUpkeep } from "../catalog/CacheUpkeep";

export type ConnectionDialogRequest =
  | { mode: "new"; profileName?: string; clusterArn?: string }
  | { mode: "edit"; connectionId: string }
  | { mode: "addByArn"; profileName: string; region?: string };

interface Opener {
  open: (request: ConnectionDialogRequest) => void;
}

const OpenerContext = createContext<Opener | null>(null);

// The form comes with the first opening: most windows never show it.
const ConnectionDialog = lazyScreen("Connection dialog", () => import("./ConnectionDialogForm").then((m) => m.ConnectionDialog), { fallback: null });

export function uuid(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
}

// The connection dialog for the whole workspace: it opens on the next turn
// of the event loop, and every opening is a fresh instance.
export function ConnectionDialogProvider({ children }: { children: ReactNode }) {
  const [current, setCurrent] = useState<{ key: string; request: ConnectionDialogRequest } | null>(null);
  const opener = useMemo<Opener>(
    () => ({ open: (request) => void setTimeout(() => setCurrent({ key: uuid(), request }), 0) }),
    [],
  );
  return (
    <OpenerContext.Provider value={opener}>
      <DsqlCacheUpkeep />
      {children}
      {current && <ConnectionDialog key={current.key} request={current.request} onClose={() => setCurrent(null)} />}
    </OpenerContext.Provider>
  );
}

export function useConnectionDialog(): Opener {
  const value = useContext(OpenerContext);
  if (!value) throw new Error("useConnectionDialog must be used within a ConnectionDialogProvider");
  return value;
}

