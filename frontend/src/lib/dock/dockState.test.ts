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

type Case = { name: string; actions: DockAction[]; right: string | null; bottom: string | null };

// One table per dock kind: what each drawer shows (its active tool when
// open, else null) after the actions.
const byKind: Array<[DockKind | null, Case[]]> = [
  [
    "request", // only logs, on the right, closed until opened
    [
      { name: "untouched", actions: [], right: null, bottom: null },
      { name: "open logs", actions: [{ type: "openTool", tool: "logs" }], right: "logs", bottom: null },
      { name: "toggle twice", actions: [{ type: "toggleTool", tool: "logs" }, { type: "toggleTool", tool: "logs" }], right: null, bottom: null },
      { name: "inspector ignored", actions: [{ type: "openTool", tool: "inspector" }], right: null, bottom: null },
      { name: "bottom has no tools", actions: [{ type: "openArea", area: "bottom" }], right: null, bottom: null },
    ],
  ],
  [
    "settings", // logs opens by itself on the right
    [
      { name: "untouched", actions: [], right: "logs", bottom: null },
      { name: "closed by user", actions: [{ type: "closeArea", area: "right" }], right: null, bottom: null },
    ],
  ],
  [
    "dsqlTable", // inspector right, logs bottom
    [
      { name: "untouched", actions: [], right: "inspector", bottom: "logs" },
      { name: "schema opens", actions: [{ type: "toggleTool", tool: "schema" }], right: "schema", bottom: "logs" },
    ],
  ],
  [
    "dsql", // only the right drawer
    [
      { name: "untouched", actions: [], right: "inspector", bottom: null },
      { name: "schema", actions: [{ type: "setActiveTool", area: "right", tool: "schema" }], right: "schema", bottom: null },
      {
        name: "schema without opening",
        actions: [{ type: "closeArea", area: "right" }, { type: "setActiveTool", area: "right", tool: "schema", open: false }],
        right: null,
        bottom: null,
      },
      { name: "setActiveTool of another area", actions: [{ type: "setActiveTool", area: "bottom", tool: "schema" }], right: "inspector", bottom: null },
    ],
  ],
  [
    "table", // schema absent; moving logs right empties and closes the bottom
    [
      { name: "untouched", actions: [], right: "inspector", bottom: "logs" },
      { name: "schema absent", actions: [{ type: "openTool", tool: "schema" }], right: "inspector", bottom: "logs" },
      { name: "move logs right", actions: [{ type: "moveTool", tool: "logs" }], right: "logs", bottom: null },
      { name: "move inspector down", actions: [{ type: "moveTool", tool: "inspector" }], right: null, bottom: "inspector" },
      { name: "toggle bottom", actions: [{ type: "toggleArea", area: "bottom" }], right: "inspector", bottom: null },
    ],
  ],
  [
    null, // no active tab: nothing at all
    [{ name: "no tab", actions: [{ type: "openArea", area: "right" }], right: null, bottom: null }],
  ],
];

describe.each(byKind)("dock kind %s", (kind, cases) => {
  it.each(cases)("$name", ({ actions, right, bottom }) => {
    expect(drawn(kind, actions)).toEqual({ right, bottom });
  });
});

describe("dock state", () => {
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
