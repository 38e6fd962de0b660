import { useMemo } from "react";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { dynamoTableList } from "../lib/state/stateRecords";
import type { Tab } from "../lib/tabs/types";

// The title bar's text for a table tab: profile, region and table name; the
// same prompt when no tab is open as when the tab's table is not known.
export function TableTitle({ tab }: { tab: Tab | null }) {
  const databases = useAppStateSelector((s) => s.databases);
  return useMemo(() => {
    const table = tab && dynamoTableList(databases).find((t) => t.arn === tab.tableArn);
    return table ? [table.profile, table.region ?? "", table.name].join(" : ") : "No table selected";
  }, [tab, databases]);
}

// The table tab's reads of its schema and pages, which the title bar's spinner follows.
export function tableTabLoading(queryKey: readonly unknown[], tab: Tab): boolean {
  return (
    ["table-scan", "table-query", "table-schema"].includes(String(queryKey[0])) &&
    queryKey[1] === String(tab.tableArn) &&
    queryKey[2] === tab.profile
  );
}
