import type { AreaEntry } from "../lib/area/entry";
import { lazyScreen } from "../lib/area/lazyScreen";

// The settings tab brings the discovery form and its results, like every
// other tab's screen fetched when first opened.
const TableDiscoveryPage = lazyScreen("Table discovery", () => import("./TableDiscoverySettings").then((m) => m.TableDiscoveryPage));

// Table discovery's settings tab.
export const discoveryArea: AreaEntry = {
  routes: [{ path: "/tabs/settings/table-discovery", element: <TableDiscoveryPage /> }],
};
