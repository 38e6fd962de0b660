import type { AreaEntry } from "../lib/area/entry";
import { lazyScreen } from "../lib/area/lazyScreen";
import { AthenaSection } from "./AthenaSection";
import { AthenaTitle } from "./AthenaTitle";

// The Athena editor brings the SQL editor, with its filter builder.
const AthenaEditorScreen = lazyScreen("Athena editor", () => import("./AthenaEditorScreen").then((m) => m.AthenaEditorScreen));

// Athena tables: the sidebar's tree and an editor tab per table.
export const athenaArea: AreaEntry = {
  routes: [{ path: "/athena/:tableId", element: <AthenaEditorScreen /> }],
  sidebarSections: [{ id: "athena", tooltip: "Athena", glyph: "◈", order: 30, Section: AthenaSection }],
  tabKinds: [{ kind: "athena", section: "athena", Title: AthenaTitle, usesProfile: true }],
  palette: { order: 20, load: () => import("./paletteItems").then((m) => m.useAthenaPaletteItems) },
};
