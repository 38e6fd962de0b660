import { useMemo } from "react";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { athenaTableList } from "../lib/state/stateRecords";
import type { Tab } from "../lib/tabs/types";

// The title bar's text for an Athena tab: where its table is, in full.
export function AthenaTitle({ tab }: { tab: Tab }) {
  const athenaTables = useAppStateSelector((s) => s.athenaTables);
  return useMemo(() => {
    const id = String(tab.id).replace(/^athena-/, "");
    const table = athenaTableList(athenaTables).find((t) => t.id === id);
    if (!table) return tab.label;
    return `${table.profile} : ${table.region ?? ""} : Athena : ${table.catalogName ?? ""}.${table.databaseName ?? ""}.${table.name}`;
  }, [tab, athenaTables]);
}
