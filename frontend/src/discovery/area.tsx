import type { AreaEntry } from "../lib/area/entry";
import { TableDiscoveryPage } from "./TableDiscoverySettings";

// Table discovery's settings tab.
export const discoveryArea: AreaEntry = {
  routes: [{ path: "/tabs/settings/table-discovery", element: <TableDiscoveryPage /> }],
};
