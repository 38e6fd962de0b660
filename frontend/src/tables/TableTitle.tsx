import { useMemo } from "react";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { dynamoTableList, type TableRecord } from "../lib/state/stateRecords";
import { arnRegion } from "../lib/tabs/names";
import type { Tab } from "../lib/tabs/types";

// The title bar's text for a table tab: profile, region and table name, of
// the tab's own profile. The application state holds one record per ARN,
// of the profile that listed it last: another profile of the same account
// replaces it there, and the tab then names itself from its own record.
export function tableTitle(tab: Tab | null, tables: readonly TableRecord[]): string {
  if (!tab) return "No table selected";
  const table = tables.find((t) => t.arn === tab.tableArn && t.profile === tab.profile);
  if (table) return [table.profile, table.region ?? "", table.name].join(" : ");
  return [tab.profile, arnRegion(tab.tableArn), tab.label].join(" : ");
}

export function TableTitle({ tab }: { tab: Tab | null }) {
  const databases = useAppStateSelector((s) => s.databases);
  return useMemo(() => tableTitle(tab, dynamoTableList(databases)), [tab, databases]);
}

// The table tab's reads of its schema and pages, which the title bar's spinner follows.
export function tableTabLoading(queryKey: readonly unknown[], tab: Tab): boolean {
  return (
    ["table-scan", "table-query", "table-schema"].includes(String(queryKey[0])) &&
    queryKey[1] === String(tab.tableArn) &&
    queryKey[2] === tab.profile
  );
}
