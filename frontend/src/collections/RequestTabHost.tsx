import type { ComponentType } from "react";

import { isOlderRequestTab, OlderRequestTab } from "./OlderRequestTab";
import { useTabs } from "../lib/tabs/TabProvider";
import type { Tab } from "../lib/tabs/types";

// Every open request tab's editor stays mounted beside the routed screen;
// only the active one is visible, so switching tabs keeps its state. The
// request editor screen is handed in when it exists; a tab of the older
// request format first becomes a request-document tab.
export function RequestTabHost({ editor: Editor }: { editor?: ComponentType<{ tab: Tab }> }) {
  const { tabs, activeTabId } = useTabs();
  const requests = tabs.filter((tab) => tab.type === "request");
  if (requests.length === 0) return null;
  return (
    <>
      {requests.map((tab) => (
        <div key={tab.id} hidden={tab.id !== activeTabId} className="h-full" data-request-tab={tab.id}>
          {isOlderRequestTab(tab) ? <OlderRequestTab tab={tab} /> : Editor ? <Editor tab={tab} /> : <PendingScreen name={tab.label} />}
        </div>
      ))}
    </>
  );
}

export function PendingScreen({ name }: { name: string }) {
  return (
    <div className="p-8 text-sm text-slate-500" data-testid="pending-screen">
      {name}
    </div>
  );
}
