// The dock's state and actions as a pure reducer over the tool and policy
// tables: what each drawer shows depends only on this state and the kind of
// the active tab, so every rule can be checked without drawing anything.

export const DOCK_TOOL_IDS = ["inspector", "schema", "logs"] as const;
export type DockToolId = (typeof DOCK_TOOL_IDS)[number];
export type DockArea = "right" | "bottom";
export type DockKind = "table" | "sql" | "athena" | "dsql" | "dsqlTable" | "request" | "settings";
export type DockPolicy = "available" | "unavailable" | "hidden-by-default" | "open-by-default";

export interface DockToolSpec {
  id: DockToolId;
  title: string;
  description: string;
  policy: Record<DockKind, DockPolicy>;
  openByDefault: readonly DockKind[];
  activeByDefault: readonly DockKind[];
  locationOverride: Partial<Record<DockKind, DockArea>>;
}

const ALL_BUT_REQUEST_AND_SETTINGS = { table: "available", sql: "available", athena: "available", dsql: "available", dsqlTable: "available", request: "unavailable", settings: "unavailable" } as const;

export const DOCK_TOOLS: Record<DockToolId, DockToolSpec> = {
  inspector: {
    id: "inspector",
    title: "Inspector",
    description: "Inspect selected item data",
    policy: { ...ALL_BUT_REQUEST_AND_SETTINGS },
    openByDefault: ["table", "sql", "athena", "dsql", "dsqlTable"],
    activeByDefault: ["dsqlTable"],
    locationOverride: {},
  },
  schema: {
    id: "schema",
    title: "Schema",
    description: "Structure and DDL of the table in focus",
    policy: { ...ALL_BUT_REQUEST_AND_SETTINGS, table: "unavailable", sql: "unavailable", athena: "unavailable" },
    openByDefault: [],
    activeByDefault: [],
    locationOverride: {},
  },
  logs: {
    id: "logs",
    title: "Logs",
    description: "View query and table logs",
    policy: { ...ALL_BUT_REQUEST_AND_SETTINGS, request: "hidden-by-default", settings: "open-by-default" },
    openByDefault: ["table", "dsqlTable"],
    activeByDefault: [],
    locationOverride: { request: "right", settings: "right" },
  },
};

export interface DockAreaState {
  open: boolean;
  activeToolId: DockToolId | null;
  size: number;
}

export interface DockState {
  toolLocation: Record<DockToolId, DockArea>;
  areas: Record<DockArea, DockAreaState>;
  movedTools: DockToolId[];
  touchedAreas: DockArea[];
  manualOpen: boolean | null;
}

export type DockAction =
  | { type: "openTool"; tool: DockToolId }
  | { type: "openArea"; area: DockArea }
  | { type: "closeArea"; area: DockArea }
  | { type: "toggleArea"; area: DockArea }
  | { type: "setActiveTool"; area: DockArea; tool: DockToolId; open?: boolean }
  | { type: "toggleTool"; tool: DockToolId }
  | { type: "moveTool"; tool: DockToolId; area?: DockArea }
  | { type: "setAreaSize"; area: DockArea; size: number }
  | { type: "activeTabChanged" };

export const initialDockState: DockState = {
  toolLocation: { inspector: "right", schema: "right", logs: "bottom" },
  areas: {
    right: { open: false, activeToolId: "inspector", size: 25 },
    bottom: { open: false, activeToolId: "logs", size: 25 },
  },
  movedTools: [],
  touchedAreas: [],
  manualOpen: null,
};

export function policyOf(tool: DockToolId, kind: DockKind | null): DockPolicy {
  return kind === null ? "unavailable" : DOCK_TOOLS[tool].policy[kind];
}

function isSpecialPolicy(policy: DockPolicy): boolean {
  return policy === "hidden-by-default" || policy === "open-by-default";
}

export function otherArea(area: DockArea): DockArea {
  return area === "right" ? "bottom" : "right";
}

export function toolLocationOf(state: DockState, tool: DockToolId, kind: DockKind | null): DockArea {
  if (!state.movedTools.includes(tool) && kind !== null) {
    const override = DOCK_TOOLS[tool].locationOverride[kind];
    if (override) return override;
  }
  return state.toolLocation[tool];
}

export function visibleToolIds(kind: DockKind | null): DockToolId[] {
  return DOCK_TOOL_IDS.filter((tool) => policyOf(tool, kind) !== "unavailable");
}

export function areaTools(state: DockState, area: DockArea, kind: DockKind | null): DockToolId[] {
  return visibleToolIds(kind).filter((tool) => toolLocationOf(state, tool, kind) === area);
}

// The default of an untouched area: the tool active by default for the kind
// that is stored as located there, else the stored active tool.
function defaultedArea(state: DockState, area: DockArea, kind: DockKind | null): DockAreaState {
  const stored = state.areas[area];
  const byDefault = DOCK_TOOL_IDS.find(
    (tool) =>
      kind !== null &&
      DOCK_TOOLS[tool].activeByDefault.includes(kind) &&
      policyOf(tool, kind) !== "unavailable" &&
      state.toolLocation[tool] === area,
  );
  const active = byDefault ?? stored.activeToolId;
  const open = active !== null && kind !== null && DOCK_TOOLS[active].openByDefault.includes(kind);
  return { ...stored, activeToolId: active, open };
}

// An active tool that is unavailable for the kind gives way to the area's
// first available tool; one that lives elsewhere leaves the area without one.
function resolvedActive(state: DockState, area: DockArea, kind: DockKind | null, active: DockToolId | null) {
  const tools = areaTools(state, area, kind);
  if (active !== null && tools.includes(active)) return active;
  if (active !== null && policyOf(active, kind) === "unavailable") {
    return tools.find((tool) => policyOf(tool, kind) === "available") ?? null;
  }
  return null;
}

export function visibleArea(state: DockState, area: DockArea, kind: DockKind | null): DockAreaState {
  const tools = areaTools(state, area, kind);
  const base = state.touchedAreas.includes(area) ? state.areas[area] : defaultedArea(state, area, kind);
  const special = tools.find((tool) => isSpecialPolicy(policyOf(tool, kind)));
  if (special) {
    const open = state.manualOpen ?? policyOf(special, kind) === "open-by-default";
    return { ...base, activeToolId: special, open };
  }
  const active = resolvedActive(state, area, kind, base.activeToolId);
  return { ...base, activeToolId: active, open: active !== null && base.open };
}

export function visibleDockState(state: DockState, kind: DockKind | null): Record<DockArea, DockAreaState> {
  return { right: visibleArea(state, "right", kind), bottom: visibleArea(state, "bottom", kind) };
}

export function canOpenTool(tool: DockToolId, kind: DockKind | null): boolean {
  return policyOf(tool, kind) !== "unavailable";
}

function withTouched(state: DockState, ...areas: DockArea[]): DockArea[] {
  const touched = [...state.touchedAreas];
  for (const area of areas) if (!touched.includes(area)) touched.push(area);
  return touched;
}

function prepared(state: DockState, area: DockArea, kind: DockKind | null): DockAreaState {
  const base = state.touchedAreas.includes(area) ? state.areas[area] : defaultedArea(state, area, kind);
  const active = base.activeToolId;
  if (active !== null && policyOf(active, kind) === "unavailable") {
    return { ...base, activeToolId: resolvedActive(state, area, kind, active) };
  }
  return base;
}

export function dockReducer(state: DockState, action: DockAction, kind: DockKind | null): DockState {
  if (action.type === "activeTabChanged") return state.manualOpen === null ? state : { ...state, manualOpen: null };

  const named: DockToolId | null = "tool" in action ? action.tool : null;
  if (named !== null && policyOf(named, kind) === "unavailable") return state;
  const area: DockArea = named !== null && action.type !== "setActiveTool" ? toolLocationOf(state, named, kind) : (action as { area: DockArea }).area;
  if (action.type === "setActiveTool" && toolLocationOf(state, action.tool, kind) !== action.area) return state;
  const tools = areaTools(state, area, kind);
  const first = tools[0];
  if (first === undefined) return state;

  const affected: DockToolId = named ?? first;
  if (isSpecialPolicy(policyOf(affected, kind)) && action.type !== "setAreaSize") {
    if (action.type === "moveTool") {
      const to = action.area ?? otherArea(area);
      if (to === area) return state;
      return {
        ...state,
        toolLocation: { ...state.toolLocation, [affected]: to },
        movedTools: state.movedTools.includes(affected) ? state.movedTools : [...state.movedTools, affected],
        manualOpen: true,
      };
    }
    const current = visibleArea(state, area, kind).open;
    let manualOpen: boolean | null;
    if (action.type === "closeArea") manualOpen = false;
    else if (action.type === "toggleArea" || action.type === "toggleTool") manualOpen = !current;
    else if (action.type === "setActiveTool" && action.open === false) manualOpen = state.manualOpen;
    else manualOpen = true;
    return manualOpen === state.manualOpen ? state : { ...state, manualOpen };
  }

  const current = prepared(state, area, kind);
  const withArea = (next: DockAreaState): DockState => ({
    ...state,
    areas: { ...state.areas, [area]: next },
    touchedAreas: withTouched(state, area),
  });
  const hasActive = current.activeToolId !== null && tools.includes(current.activeToolId);

  switch (action.type) {
    case "setAreaSize":
      if (state.areas[area].size === action.size) return state;
      return { ...state, areas: { ...state.areas, [area]: { ...state.areas[area], size: action.size } } };
    case "openArea":
    case "toggleArea":
      if (!hasActive) return withArea({ ...current, activeToolId: first, open: true });
      return withArea({ ...current, open: action.type === "openArea" ? true : !current.open });
    case "closeArea":
      if (!hasActive) return state;
      return withArea({ ...current, open: false });
    case "openTool":
      return withArea({ ...current, activeToolId: action.tool, open: true });
    case "setActiveTool":
      return withArea({ ...current, activeToolId: action.tool, open: action.open === false ? current.open : true });
    case "toggleTool":
      if (hasActive && current.activeToolId === action.tool) return withArea({ ...current, open: !current.open });
      return withArea({ ...current, activeToolId: action.tool, open: true });
    case "moveTool": {
      const to = action.area ?? otherArea(area);
      if (to === area) return state;
      const moved: DockState = {
        ...state,
        toolLocation: { ...state.toolLocation, [action.tool]: to },
        movedTools: state.movedTools.includes(action.tool) ? state.movedTools : [...state.movedTools, action.tool],
      };
      const target = prepared(state, to, kind);
      let source = current;
      if (current.activeToolId === action.tool) {
        const remaining = areaTools(moved, area, kind);
        const next = remaining.find((tool) => policyOf(tool, kind) === "available") ?? remaining[0] ?? null;
        source = next === null ? { ...current, activeToolId: null, open: false } : { ...current, activeToolId: next };
      }
      return {
        ...moved,
        areas: { ...state.areas, [area]: source, [to]: { ...target, activeToolId: action.tool, open: true } },
        touchedAreas: withTouched(state, area, to),
      };
    }
  }
}
