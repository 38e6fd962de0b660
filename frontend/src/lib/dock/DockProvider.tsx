import { createContext, useCallback, useContext, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";

import { useActiveTab } from "../tabs/TabProvider";
import type { TabKind } from "../tabs/types";
import {
  canOpenTool,
  dockReducer,
  initialDockState,
  visibleDockState,
  visibleToolIds,
  type DockAction,
  type DockArea,
  type DockAreaState,
  type DockKind,
  type DockState,
  type DockToolId,
} from "./dockState";

export function dockKindOf(type: TabKind | null, target: string | null): DockKind | null {
  if (type === null) return null;
  return type === "dsql" && target === "table" ? "dsqlTable" : type;
}

export interface DockContextValue {
  kind: DockKind | null;
  state: DockState;
  visibleState: Record<DockArea, DockAreaState>;
  visibleToolIds: DockToolId[];
  canOpenTool: (tool: DockToolId) => boolean;
  openTool: (tool: DockToolId) => void;
  openArea: (area: DockArea) => void;
  closeArea: (area: DockArea) => void;
  toggleArea: (area: DockArea) => void;
  setActiveTool: (area: DockArea, tool: DockToolId, open?: boolean) => void;
  toggleTool: (tool: DockToolId) => void;
  moveTool: (tool: DockToolId, area?: DockArea) => void;
  setAreaSize: (area: DockArea, size: number) => void;
}

const DockContext = createContext<DockContextValue | null>(null);

export function DockProvider({ children }: { children: ReactNode }) {
  const { activeTabId, activeTabType, activeTabTarget } = useActiveTab();
  const kind = dockKindOf(activeTabType, activeTabTarget);
  const kindRef = useRef(kind);
  kindRef.current = kind;
  const [state, dispatch] = useReducer(
    (s: DockState, a: { action: DockAction; kind: DockKind | null }) => dockReducer(s, a.action, a.kind),
    initialDockState,
  );
  const send = useCallback((action: DockAction) => dispatch({ action, kind: kindRef.current }), []);
  useEffect(() => {
    send({ type: "activeTabChanged" });
  }, [activeTabId, send]);

  const visibleState = useMemo(() => visibleDockState(state, kind), [state, kind]);
  const value = useMemo<DockContextValue>(
    () => ({
      kind,
      state,
      visibleState,
      visibleToolIds: visibleToolIds(kind),
      canOpenTool: (tool) => canOpenTool(tool, kind),
      openTool: (tool) => send({ type: "openTool", tool }),
      openArea: (area) => send({ type: "openArea", area }),
      closeArea: (area) => send({ type: "closeArea", area }),
      toggleArea: (area) => send({ type: "toggleArea", area }),
      setActiveTool: (area, tool, open) => send({ type: "setActiveTool", area, tool, open }),
      toggleTool: (tool) => send({ type: "toggleTool", tool }),
      moveTool: (tool, area) => send({ type: "moveTool", tool, area }),
      setAreaSize: (area, size) => send({ type: "setAreaSize", area, size }),
    }),
    [kind, state, visibleState, send],
  );
  return <DockContext.Provider value={value}>{children}</DockContext.Provider>;
}

export function useDock(): DockContextValue {
  const value = useContext(DockContext);
  if (!value) throw new Error("useDock must be used within a DockProvider");
  return value;
}
