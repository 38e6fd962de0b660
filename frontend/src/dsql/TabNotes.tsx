import { useEffect } from "react";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { arnRegion, type TabPlace } from "../lib/tabs/names";
import { useTabs } from "../lib/tabs/TabProvider";
import { useTabNotesWriter } from "../lib/tabs/tabNotes";
import type { DsqlTab } from "../lib/tabs/types";
import { clusterNameFor, clusterOf, clusterRecords } from "./connections/arn";
import { connectionEntries } from "./connections/tree";
import { transactionOpen } from "./session/sessionBar";
import type { DsqlTabStore } from "./store/tabStore";
import { changeCount } from "./table/staged";
import { stagedEditsStore } from "./table/stagedStore";

const staged = (count: number) => `${count.toLocaleString("en-US")} staged ${count === 1 ? "change" : "changes"}`;

// What the tab strip is told of the DSQL tabs: the cluster each one works
// on (its connection's, which the tab record does not hold), and the work
// closing it would lose, read from the state the close questions read: an
// open or failed transaction of its session, the table edits staged in it.
export function DsqlTabNotes({ store }: { store: DsqlTabStore }) {
  const { tabs } = useTabs();
  const notes = useTabNotesWriter();
  const connections = useAppStateSelector((s) => s.dsqlConnections);
  const clusters = useAppStateSelector((s) => s.dsqlClusters);
  const dsqlTabs = tabs.filter((tab): tab is DsqlTab => tab.type === "dsql");
  const key = JSON.stringify(dsqlTabs.map((tab) => [tab.id, tab.connectionId, tab.target?.kind, tab.target?.schema]));

  useEffect(() => {
    const entries = connectionEntries(connections);
    const known = clusterRecords(clusters);
    for (const tab of dsqlTabs) {
      const connection = entries.find((entry) => entry.id === tab.connectionId);
      if (!connection) {
        notes.setPlace(tab.id, null);
        continue;
      }
      const cluster = clusterOf(known, connection.clusterArn, connection.profileName);
      const name = clusterNameFor(connection.clusterArn, cluster);
      const region = cluster?.region || arnRegion(connection.clusterArn);
      const schema = tab.target?.kind === "table" ? (tab.target.schema ?? "") : "";
      const place: TabPlace = {
        parts: [schema, name, connection.role, connection.profileName],
        where: [connection.profileName, region, name, connection.role].filter((part) => part !== "").join(" · "),
      };
      notes.setPlace(tab.id, place);
    }
    // The tabs are named by `key`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, connections, clusters, notes]);

  useEffect(() => {
    const ids = dsqlTabs.map((tab) => tab.id);
    const report = () => {
      for (const id of ids) {
        const session = store.getTabState(id).session;
        notes.setWork(id, "dsql-transaction", transactionOpen(session) ? (session?.state === "failedTransaction" ? "Failed transaction" : "Open transaction") : null);
        const edits = changeCount(stagedEditsStore.get(id).edits);
        notes.setWork(id, "dsql-staged", edits > 0 ? staged(edits) : null);
      }
    };
    report();
    const stopStore = store.subscribe(report);
    const stopEdits = stagedEditsStore.subscribe(report);
    return () => {
      stopStore();
      stopEdits();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, store, notes]);

  return null;
}
