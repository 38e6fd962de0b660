import { useEffect, useRef } from "react";
import { useParams } from "react-router";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { useTabs } from "../lib/tabs/TabProvider";
import type { DsqlTab } from "../lib/tabs/types";
import { DsqlConsole } from "./console/DsqlConsole";
import { clusterNameFor, clusterOf, clusterRecords, parseClusterArn } from "./connections/arn";
import { connectionIdentity } from "./catalog/catalog";
import { useDsqlTabState } from "./store/useDsqlTab";
import { DsqlTableView } from "./table/DsqlTableView";
import { stagedEditsStore } from "./table/stagedStore";

function decoded(id: string): string {
  try {
    return decodeURIComponent(id);
  } catch {
    return id;
  }
}

function MissingConnection({ tab }: { tab: DsqlTab }) {
  const { requestCloseTab } = useTabs();
  const { session } = useDsqlTabState(tab.id);
  const [title, body] = session
    ? ["Connection deleted", "This tab's DSQL connection was deleted, so its session is closed and it won't connect again."]
    : ["Connection not found", "This tab's DSQL connection no longer exists, so it won't connect."];
  return (
    <div className="p-6 text-sm" data-testid="dsql-missing-connection">
      <h2 className="font-semibold">{title}</h2>
      <p className="mt-1">{body}</p>
      <button type="button" className="mt-3 rounded border px-3 py-1" onClick={() => void requestCloseTab(tab.id)}>
        Close tab
      </button>
    </div>
  );
}

// The route "/dsql/:tabId": the console or table view of an open DSQL tab.
// DSQL tabs open only through the DSQL open actions; a route naming none
// shows nothing.
export function DsqlTabScreen() {
  const { tabId = "" } = useParams();
  const id = decoded(tabId);
  const { tabs, activeTabId, setActiveTab } = useTabs();
  const tab = tabs.find((t) => t.id === id && t.type === "dsql") as DsqlTab | undefined;
  const status = useAppStateSelector((s) => s.status);
  const record = useAppStateSelector((s) => (tab ? s.dsqlConnections.find((c) => c.id === tab.connectionId) : undefined));
  const clusters = useAppStateSelector((s) => s.dsqlClusters);
  const known = record !== undefined;
  const identity = record
    ? connectionIdentity({ profileName: String(record.profileName ?? ""), clusterArn: String(record.clusterArn ?? ""), role: String(record.role ?? "") })
    : null;
  // Staged table edits belong to the connection's profile, cluster and role:
  // a change of any moves them aside unapplied.
  const seenIdentity = useRef<string | null>(null);
  useEffect(() => {
    if (!tab || identity === null) return;
    if (seenIdentity.current !== null && seenIdentity.current !== identity) stagedEditsStore.moveAside(tab.id);
    seenIdentity.current = identity;
  }, [tab, identity]);
  // Only the route decides which tab is active: following every change of the
  // active tab would take it back from a tab opened while this route still shows.
  const activeRef = useRef(activeTabId);
  activeRef.current = activeTabId;
  const present = tab !== undefined;
  useEffect(() => {
    if (present && activeRef.current !== id) setActiveTab(id);
  }, [id, present, setActiveTab]);
  if (!tab) return null;
  if (!known) return status === "resolved" ? <MissingConnection tab={tab} /> : null;
  if (tab.target?.kind === "table") {
    const arn = String(record.clusterArn ?? "");
    const cluster = clusterOf(clusterRecords(clusters), arn, String(record.profileName ?? ""));
    const region = cluster?.region || parseClusterArn(arn)?.region || "";
    const label = `${String(record.role ?? "")} · ${clusterNameFor(arn, cluster)}${region ? ` · ${region}` : ""}`;
    return <DsqlTableView key={tab.id} tab={tab} connectionLabel={label} />;
  }
  return <DsqlConsole key={tab.id} tab={tab} connectionId={tab.connectionId} />;
}

export default DsqlTabScreen;
