import { createContext, useContext, useEffect, useMemo, useRef, type ReactNode } from "react";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { useTabConstructors, useTabs } from "../lib/tabs/TabProvider";
import type { DsqlTab } from "../lib/tabs/types";
import { DsqlCloseQuestion } from "./CloseQuestion";
import { clusterDisplayName, type DsqlConnection } from "./connections";
import { transactionOpen } from "./session/sessionBar";
import { useDsqlTabStore } from "./store/useDsqlTab";
import { useStagedDiscardQuestion } from "./table/discardQuestion";
import { changeCount } from "./table/staged";
import { DsqlTabNotes } from "./TabNotes";
import { stagedEditsStore } from "./table/stagedStore";

export interface DsqlOpenActions {
  // Shows the newest console of the connection, or opens one (with `script`).
  openConnection: (connection: DsqlConnection, script?: string) => void;
  newConsole: (connectionId: string) => void;
  openTable: (connection: DsqlConnection, table: { schema: string; table: string }) => void;
}

const OpenActionsContext = createContext<DsqlOpenActions | null>(null);

const isConsole = (tab: DsqlTab) => (tab.target?.kind ?? "console") === "console";

// The actions that open DSQL tabs, and the clean-up when one closes: its
// session is closed and its stored results released.
export function DsqlOpenActionsProvider({ children }: { children: ReactNode }) {
  const store = useDsqlTabStore();
  const { tabs, setActiveTab, updateDsqlTabState, registerTabCleanup } = useTabs();
  const constructors = useTabConstructors();
  const clusters = useAppStateSelector((s) => s.dsqlClusters);
  const connections = useAppStateSelector((s) => s.dsqlConnections);
  const latest = useRef({ tabs, constructors, clusters, connections, setActiveTab, updateDsqlTabState });
  latest.current = { tabs, constructors, clusters, connections, setActiveTab, updateDsqlTabState };

  useEffect(
    () =>
      registerTabCleanup((tab) => {
        if (tab.type !== "dsql") return;
        stagedEditsStore.clear(tab.id);
        return store.closeTab(tab.id);
      }),
    [registerTabCleanup, store],
  );

  // Leaving the window asks first while closing it would lose work: an open
  // transaction (rolled back) or a table tab's staged edits (memory only).
  useEffect(() => {
    const guard = (event: BeforeUnloadEvent) => {
      const open = store.tabIds().some((id) => transactionOpen(store.getTabState(id).session));
      const staged = latest.current.tabs.some((t) => t.type === "dsql" && changeCount(stagedEditsStore.get(t.id).edits) > 0);
      if (!open && !staged) return;
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", guard);
    return () => window.removeEventListener("beforeunload", guard);
  }, [store]);

  // Each DSQL tab's staged-change count on its tab record, as a DynamoDB
  // table tab's staged changes are on theirs, for what shows a tab's
  // unsaved work. The edits are not kept over a restart, so a count stored
  // by an earlier run goes back to 0.
  const dsqlTabKey = tabs
    .filter((t) => t.type === "dsql")
    .map((t) => `${t.id}\n${String(t.stagedChangeCount ?? 0)}`)
    .join("\n");
  useEffect(() => {
    const publish = () => {
      for (const tab of latest.current.tabs) {
        if (tab.type !== "dsql") continue;
        const count = changeCount(stagedEditsStore.get(tab.id).edits);
        if ((tab.stagedChangeCount ?? 0) !== count) latest.current.updateDsqlTabState(tab.id, { stagedChangeCount: count });
      }
    };
    publish();
    return stagedEditsStore.subscribe(publish);
  }, [dsqlTabKey]);

  const staged = useStagedDiscardQuestion();

  const actions = useMemo<DsqlOpenActions>(
    () => ({
      openConnection: (connection, script) => {
        const { tabs: open, constructors: make, clusters: known, setActiveTab: activate, updateDsqlTabState: update } = latest.current;
        const consoles = open.filter((t): t is DsqlTab => t.type === "dsql" && (t as DsqlTab).connectionId === connection.id && isConsole(t as DsqlTab));
        const newest = consoles.at(-1);
        if (newest) {
          activate(newest.id);
          return;
        }
        const tab = make.newDsqlConsoleTab(connection, clusterDisplayName(connection, known));
        if (script !== undefined) update(tab.id, { queryText: script });
      },
      newConsole: (connectionId) => {
        const { constructors: make, clusters: known, connections: all } = latest.current;
        const record = all.find((c) => c.id === connectionId);
        if (!record || typeof record.profileName !== "string") return;
        const connection = { id: connectionId, profileName: record.profileName, clusterArn: String(record.clusterArn ?? "") };
        make.newDsqlConsoleTab(connection, clusterDisplayName(connection, known));
      },
      openTable: (connection, { schema, table }) => {
        latest.current.constructors.newDsqlTableTab(connection, schema, table);
      },
    }),
    [],
  );
  return (
    <OpenActionsContext.Provider value={actions}>
      {children}
      <DsqlCloseQuestion store={store} discardStaged={staged.ask} />
      {staged.dialog}
      <DsqlTabNotes store={store} />
    </OpenActionsContext.Provider>
  );
}

export function useDsqlOpenActions(): DsqlOpenActions {
  const value = useContext(OpenActionsContext);
  if (!value) throw new Error("useDsqlOpenActions must be used within a DsqlOpenActionsProvider");
  return value;
}
