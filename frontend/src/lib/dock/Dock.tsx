import { createContext, useContext, useEffect, useRef, type ReactNode } from "react";
import { Group, Panel, Separator, usePanelRef } from "react-resizable-panels";

import { useDock } from "./DockProvider";
import { areaTools, DOCK_TOOLS, type DockArea, type DockToolId } from "./dockState";
import { InspectorTool } from "./InspectorTool";

// The bodies of the dock tools, filled by the screens that own them; the
// inspector shows the active tab's display read-only until then, the other
// unfilled tools an empty body.
export type DockToolSlots = Partial<Record<DockToolId, ReactNode>>;
const DockToolSlotsContext = createContext<DockToolSlots>({});
export const DockToolSlotsProvider = DockToolSlotsContext.Provider;

function ToolStrip({ area }: { area: DockArea }) {
  const dock = useDock();
  const tools = areaTools(dock.state, area, dock.kind);
  if (tools.length === 0) return null;
  const visible = dock.visibleState[area];
  return (
    <div
      className={area === "right" ? "flex flex-col gap-1 border-l p-1" : "flex flex-row gap-1 border-t p-1"}
      data-testid={`dock-strip-${area}`}
    >
      {tools.map((tool) => {
        const pressed = visible.open && visible.activeToolId === tool;
        return (
          <button
            key={tool}
            type="button"
            title={DOCK_TOOLS[tool].description}
            aria-label={DOCK_TOOLS[tool].title}
            aria-pressed={pressed}
            onClick={() => dock.toggleTool(tool)}
            className={"rounded px-1 text-xs " + (pressed ? "bg-neutral-200 dark:bg-neutral-700" : "")}
          >
            {DOCK_TOOLS[tool].title}
          </button>
        );
      })}
    </div>
  );
}

function Drawer({ area }: { area: DockArea }) {
  const dock = useDock();
  const slots = useContext(DockToolSlotsContext);
  const active = dock.visibleState[area].activeToolId;
  const title = active ? DOCK_TOOLS[active].title : "Dock";
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid={`dock-${area}`}>
      <div className="flex items-center justify-between border-b px-2 py-1 text-sm">
        <span className="font-medium">{title}</span>
        <span className="flex gap-1">
          <button
            type="button"
            onClick={() => active && dock.moveTool(active)}
            className="rounded px-1 text-xs"
            disabled={!active}
          >
            {area === "bottom" ? "Dock to right" : "Dock to bottom"}
          </button>
          <button type="button" aria-label={`Close ${area} dock`} onClick={() => dock.closeArea(area)} className="px-1">
            ×
          </button>
        </span>
      </div>
      <div className="min-h-0 flex-1 overflow-auto">{active ? (slots[active] ?? (active === "inspector" ? <InspectorTool /> : null)) : null}</div>
    </div>
  );
}

// A drawer's panel stays in its group while its area has tools, collapsed
// when the area is closed, so the user can drag it open as well as shut; the
// panel follows the dock state, and a drag that disagrees with the state
// (shut while open, open while closed) or resizes it is told to the dock.
function DrawerPanel({ area }: { area: DockArea }) {
  const dock = useDock();
  const visible = dock.visibleState[area];
  const panel = usePanelRef();
  const open = useRef(visible.open);
  open.current = visible.open;
  const actions = useRef(dock);
  actions.current = dock;
  // The panel mounts at the state's size and follows later changes of it
  // (its group registers it only after this component's first effects).
  const applied = useRef({ open: visible.open, size: visible.size });
  useEffect(() => {
    const handle = panel.current;
    if (!handle || (applied.current.open === visible.open && applied.current.size === visible.size)) return;
    applied.current = { open: visible.open, size: visible.size };
    if (visible.open && handle.isCollapsed()) handle.resize(`${visible.size}%`);
    else if (!visible.open && !handle.isCollapsed()) handle.collapse();
  }, [panel, visible.open, visible.size]);
  const horizontal = area === "right";
  return (
    <>
      <Separator className={horizontal ? "w-px bg-neutral-300 dark:bg-neutral-700" : "h-px bg-neutral-300 dark:bg-neutral-700"} />
      <Panel
        id={`dock-${area}`}
        panelRef={panel}
        minSize="20%"
        collapsible
        collapsedSize="0%"
        defaultSize={visible.open ? `${visible.size}%` : "0%"}
        onResize={(size) => {
          const shut = size.asPercentage < 1;
          if (shut && open.current) actions.current.closeArea(area);
          else if (!shut && !open.current) actions.current.openArea(area);
          else if (!shut) actions.current.setAreaSize(area, size.asPercentage);
        }}
      >
        {visible.open && <Drawer area={area} />}
      </Panel>
    </>
  );
}

// The workspace region with the right drawer beside it and the bottom
// drawer below.
export function DockLayout({ children }: { children: ReactNode }) {
  const dock = useDock();
  const right = dock.visibleState.right;
  const bottom = dock.visibleState.bottom;
  const rightTools = areaTools(dock.state, "right", dock.kind).length > 0;
  const bottomTools = areaTools(dock.state, "bottom", dock.kind).length > 0;
  // When the focused control of a drawer disappears, focus goes to the
  // workspace region instead of the page's body.
  const rootRef = useRef<HTMLDivElement | null>(null);
  const workspaceRef = useRef<HTMLDivElement | null>(null);
  const focusWasInDock = useRef(false);
  useEffect(() => {
    const root = rootRef.current;
    if (!root) return;
    const onFocusIn = (event: FocusEvent) => {
      focusWasInDock.current = !workspaceRef.current?.contains(event.target as Node);
    };
    root.addEventListener("focusin", onFocusIn);
    return () => root.removeEventListener("focusin", onFocusIn);
  }, []);
  useEffect(() => {
    if (focusWasInDock.current && (document.activeElement === null || document.activeElement === document.body)) {
      focusWasInDock.current = false;
      workspaceRef.current?.focus();
    }
  }, [right.open, right.activeToolId, bottom.open, bottom.activeToolId]);
  return (
    <div className="flex h-full min-h-0 flex-col" ref={rootRef}>
      <div className="flex min-h-0 flex-1">
        <Group id="dock-workspace-group" orientation="vertical" className="min-h-0 flex-1">
          <Panel id="dock-workspace" minSize="30%">
            <Group id="dock-main-group" orientation="horizontal">
              <Panel id="dock-main" minSize="30%">
                <div role="region" aria-label="Workspace" tabIndex={-1} ref={workspaceRef} className="relative h-full min-h-0 overflow-auto outline-none">
                  {children}
                </div>
              </Panel>
              {rightTools && <DrawerPanel area="right" />}
            </Group>
          </Panel>
          {bottomTools && <DrawerPanel area="bottom" />}
        </Group>
        <ToolStrip area="right" />
      </div>
      <ToolStrip area="bottom" />
    </div>
  );
}
