import type { AreaEntry, SidebarSectionProps } from "../lib/area/entry";
import { lazyScreen } from "../lib/area/lazyScreen";

// The section's tree and its dialogs come when it is first shown.
const RequestCollectionsSidebar = lazyScreen<SidebarSectionProps>("Queries", () => import("./RequestCollectionsSidebar").then((m) => m.RequestCollectionsSidebar), {
  fallback: null,
});

// The request collections on disk: the sidebar's "Queries" and the
// palette's requests.
export const collectionsArea: AreaEntry = {
  sidebarSections: [{ id: "collections", tooltip: "Queries", glyph: "☰", order: 20, Section: RequestCollectionsSidebar }],
  palette: { order: 40, load: () => import("./paletteItems").then((m) => m.useRequestPaletteItems) },
};
