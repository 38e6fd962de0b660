import { useMemo } from "react";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { athenaTableList, type AthenaTableRecord } from "../lib/state/stateRecords";
import type { Tab } from "../lib/tabs/types";

const text = (value: unknown): string => (typeof value === "string" ? value : "");

// Where an Athena tab's table is, in full: from the application state's
// record, else (a table the state no longer or not yet holds) from what the
// tab keeps in its own record.
export function athenaTitle(tab: Tab, tables: readonly AthenaTableRecord[]): string {
  const id = String(tab.id).replace(/^athena-/, "");
  const table = tables.find((t) => t.id === id);
  if (!table) return `${tab.profile} : ${text(tab.region)} : Athena : ${text(tab.catalogName)}.${text(tab.databaseName)}.${text(tab.tableName) || tab.label}`;
  return `${table.profile} : ${table.region ?? ""} : Athena : ${table.catalogName ?? ""}.${table.databaseName ?? ""}.${table.name}`;
}

// The title bar's text for an Athena tab.
export function AthenaTitle({ tab }: { tab: Tab }) {
  const athenaTables = useAppStateSelector((s) => s.athenaTables);
  return useMemo(() => athenaTitle(tab, athenaTableList(athenaTables)), [tab, athenaTables]);
}
