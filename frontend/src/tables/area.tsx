import type { AreaEntry } from "../lib/area/entry";
import { lazyScreen } from "../lib/area/lazyScreen";
import { ItemInspectorTool } from "./inspector/ItemInspectorTool";
import { TablesSection } from "./TablesSection";
import { TableTabProviders } from "./TableTabProviders";
import { TableTitle, tableTabLoading } from "./TableTitle";

// The table tab brings the grid and its editors: fetched when a table is first
// opened, not with the window's first screen.
const TableTabScreen = lazyScreen("Table", () => import("./tab/TableTabScreen").then((m) => m.TableTabScreen));

// DynamoDB tables: the sidebar's list, a tab per table, its rows in the dock's
// inspector.
export const tablesArea: AreaEntry = {
  routes: [
    { path: "/tabs/profiles/:profile/tables/:tableArn", element: <TableTabScreen /> },
    { path: "/profiles/:profile/tables/:tableArn", element: <TableTabScreen /> },
  ],
  sidebarSections: [{ id: "tables", tooltip: "Tables", glyph: "▦", order: 10, Section: TablesSection }],
  tabKinds: [{ kind: "table", section: "tables", Title: TableTitle, usesProfile: true, loading: tableTabLoading }],
  titleBarItems: [{ slot: "title", order: 10, Item: TableTitle }],
  palette: { order: 10, load: () => import("./paletteItems").then((m) => m.useTablePaletteItems) },
  providers: [{ level: "tab", order: 10, Provider: TableTabProviders }],
  dockTools: { inspector: ItemInspectorTool },
};
