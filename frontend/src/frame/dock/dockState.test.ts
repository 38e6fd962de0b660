import { describe, expect, it } from "vitest";

import {
  dockReducer,
  initialDockState,
  visibleDockState,
  visibleToolIds,
  type DockAction,
  type DockKind,
  type DockState,
} from "./dockState";

function run(kind: DockKind | null, actions: DockAction[], from: DockState = initialDockState): DockState {
  return actions.reduce((state, action) => dockReducer(state, action, kind), from);
}

function drawn(kind: DockKind | null, actions: DockAction[] = []) {
  const v = visibleDockState(run(kind, actions), kind);
  return {
    right: v.right.open ? v.right.activeToolId : null,
    bottom: v.bottom.open ? v.bottom.activeToolId : null,
  };
}

describe("dock drawing and actions", () => {
  const cases: { kind: DockKind | null; name: string; actions: DockAction[]; right: string | null; bottom: string | null }[] = [
    // request tab: only logs, on the right, closed until opened
    { kind: "request", name: "untouched", actions: [], right: null, bottom: null },
    { kind: "request", name: "open logs", actions: [{ type: "openTool", tool: "logs" }], right: "logs", bottom: null },
    { kind: "request", name: "toggle twice", actions: [{ type: "toggleTool", tool: "logs" }, { type: "toggleTool", tool: "logs" }], right: null, bottom: null },
    { kind: "request", name: "inspector ignored", actions: [{ type: "openTool", tool: "inspector" }], right: null, bottom: null },
    { kind: "request", name: "bottom has no tools", actions: [{ type: "openArea", area: "bottom" }], right: null, bottom: null },
    // settings: logs opens by itself on the right
    { kind: "settings", name: "untouched", actions: [], right: "logs", bottom: null },
    { kind: "settings", name: "closed by user", actions: [{ type: "closeArea", area: "right" }], right: null, bottom: null },
    // DSQL table: inspector right, logs bottom
    { kind: "dsqlTable", name: "untouched", actions: [], right: "inspector", bottom: "logs" },
    { kind: "dsqlTable", name: "schema opens", actions: [{ type: "toggleTool", tool: "schema" }], right: "schema", bottom: "logs" },
    // DSQL console: only the right drawer
    { kind: "dsql", name: "untouched", actions: [], right: "inspector", bottom: null },
    { kind: "dsql", name: "schema", actions: [{ type: "setActiveTool", area: "right", tool: "schema" }], right: "schema", bottom: null },
    { kind: "dsql", name: "schema without opening", actions: [{ type: "closeArea", area: "right" }, { type: "setActiveTool", area: "right", tool: "schema", open: false }], right: null, bottom: null },
    { kind: "dsql", name: "setActiveTool of another area", actions: [{ type: "setActiveTool", area: "bottom", tool: "schema" }], right: "inspector", bottom: null },
    // DynamoDB table: schema absent; moving logs right empties the bottom
    { kind: "table", name: "untouched", actions: [], right: "inspector", bottom: "logs" },
    { kind: "table", name: "schema absent", actions: [{ type: "openTool", tool: "schema" }], right: "inspector", bottom: "logs" },
    { kind: "table", name: "move logs right", actions: [{ type: "moveTool", tool: "logs" }], right: "logs", bottom: null },
    { kind: "table", name: "move inspector down", actions: [{ type: "moveTool", tool: "inspector" }], right: null, bottom: "inspector" },
    { kind: "table", name: "toggle bottom", actions: [{ type: "toggleArea", area: "bottom" }], right: "inspector", bottom: null },
    // no active tab: nothing at all
    { kind: null, name: "no tab", actions: [{ type: "openArea", area: "right" }], right: null, bottom: null },
  ];
  it.each(cases)("$kind: $name", ({ kind, actions, right, bottom }) => {
    expect(drawn(kind, actions)).toEqual({ right, bottom });
  });

  it("resets the manual choice when the active tab changes", () => {
    const opened = run("request", [{ type: "openTool", tool: "logs" }]);
    expect(opened.manualOpen).toBe(true);
    const changed = dockReducer(opened, { type: "activeTabChanged" }, "request");
    expect(changed.manualOpen).toBeNull();
    expect(visibleDockState(changed, "request").right.open).toBe(false);
    // The settings tab's own default returns after a switch back.
    const closed = run("settings", [{ type: "closeArea", area: "right" }, { type: "activeTabChanged" }]);
    expect(visibleDockState(closed, "settings").right.open).toBe(true);
  });

  it("records sizes without touching the area", () => {
    const sized = run("table", [{ type: "setAreaSize", area: "bottom", size: 40 }]);
    expect(sized.areas.bottom.size).toBe(40);
    expect(sized.touchedAreas).toEqual([]);
  });

  it("lists the tools available per kind", () => {
    expect(visibleToolIds("request")).toEqual(["logs"]);
    expect(visibleToolIds("table")).toEqual(["inspector", "logs"]);
    expect(visibleToolIds("dsql")).toEqual(["inspector", "schema", "logs"]);
    expect(visibleToolIds(null)).toEqual([]);
  });
});
