import type { AreaEntry } from "../lib/area/entry";
import { RequestCollectionsSidebar } from "./RequestCollectionsSidebar";

// The request collections on disk: the sidebar's "Queries" and the
// palette's requests.
export const collectionsArea: AreaEntry = {
  sidebarSections: [{ id: "collections", tooltip: "Queries", glyph: "☰", order: 20, Section: RequestCollectionsSidebar }],
  palette: { order: 40, load: () => import("./paletteItems").then((m) => m.useRequestPaletteItems) },
};
