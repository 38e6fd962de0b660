import { RequestTabHost } from "../collections/RequestTabHost";
import type { AreaEntry } from "../lib/area/entry";
import { lazyScreen } from "../lib/area/lazyScreen";
import { RequestTitle } from "./RequestTitle";

// The request editor brings the operation forms and the result views.
const RequestTabScreen = lazyScreen("Request", () => import("./editor/RequestTabLoader").then((m) => m.RequestTabLoader));

// Every open request tab's editor stays mounted, so switching tabs keeps its state.
function RequestTabs() {
  return <RequestTabHost editor={RequestTabScreen} />;
}

// Request documents: a tab per document, its editor kept mounted beside the
// routed screen.
export const requestsArea: AreaEntry = {
  routes: [{ path: "/requests/:folder/:requestName", element: null }],
  tabKinds: [{ kind: "request", section: "collections", Title: RequestTitle, Host: RequestTabs }],
};
