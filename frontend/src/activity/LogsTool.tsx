import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo } from "react";

import { SETTINGS_TAB_ID } from "../lib/tabs/ids";
import { useTabs } from "../lib/tabs/TabProvider";
import type { DsqlTab, SqlTab, Tab } from "../lib/tabs/types";
import { queryComparisonKey } from "../tables/params/queryParams";
import { queryCacheKey, schemaCacheKey } from "../tables/tab/reads";
import type { QueryParams, TableSchema } from "../lib/ipc/types/tables";
import { ActivityConsole } from "./ActivityConsole";
import { isQueryLine, logParams } from "./describe";
import { useSqlRetryRegistry } from "../lib/sql/SqlRetryRegistry";
import type { GroupFilter, LogLine, ScopeMode } from "./types";
import { nonBlank, numberOf } from "./values";

export const LOG_OPERATION_TYPES = ["query", "scan", "update", "delete", "put", "batchWrite", "sqlQuery"];

// The group filters of a tab: its table, its snapshot source, its Athena
// table or its DSQL connection; none for other tabs.
export function groupFiltersOf(tab: Tab | null): GroupFilter[] {
  if (!tab) return [];
  switch (tab.type) {
    case "table":
      return typeof tab.tableArn === "string" ? [{ type: "table", arn: tab.tableArn }] : [];
    case "sql": {
      const sql = tab as SqlTab;
      return sql.sourceType && sql.sourceId ? [{ type: "sql", sourceType: sql.sourceType, sourceId: sql.sourceId }] : [];
    }
    case "athena":
      return typeof tab.tableId === "string" ? [{ type: "sql", sourceType: "athena", sourceId: tab.tableId }] : [];
    case "dsql":
      return [{ type: "sql", sourceType: "dsql", sourceId: (tab as DsqlTab).connectionId }];
    default:
      return [];
  }
}

export interface LogsScope {
  groupFilters: GroupFilter[];
  activeTabId: string | null;
  scopeMode: ScopeMode;
}

// The tab id is passed when the tab has group filters or is the discovery
// settings tab, where only its own calls are shown.
export function logsScopeOf(tab: Tab | null): LogsScope {
  const groupFilters = groupFiltersOf(tab);
  const settings = tab?.type === "settings" || tab?.id === SETTINGS_TAB_ID;
  return {
    groupFilters,
    activeTabId: tab && (groupFilters.length > 0 || settings) ? tab.id : null,
    scopeMode: settings ? "active-tab-only" : "default",
  };
}

// The dock's Logs tool: the activity of the active tab.
export function LogsTool() {
  const { tabs, activeTabId, updateTabTableModeAndParams } = useTabs();
  const queryClient = useQueryClient();
  const registry = useSqlRetryRegistry();
  const tab = tabs.find((open) => open.id === activeTabId) ?? null;
  const scope = useMemo(() => logsScopeOf(tab), [tab]);

  const retryDynamoQuery = useCallback(
    (log: LogLine) => {
      if (!tab || tab.type !== "table" || log.group.arn !== tab.tableArn || !isQueryLine(log)) return;
      const params = logParams(log) as unknown as QueryParams;
      const tableArn = String(tab.tableArn);
      // The key and comparison the table tab itself reads with, over the
      // schema it cached, so an unchanged query is found and read again.
      const schema = queryClient.getQueryData<TableSchema>(schemaCacheKey(tableArn, tab.profile));
      const current = tab.queryParams as QueryParams | undefined;
      updateTabTableModeAndParams(tab.id, "query", params);
      // The same query key would not fetch by itself: fetch it again.
      if (schema && current && queryComparisonKey(current, schema) === queryComparisonKey(params, schema)) {
        void queryClient.refetchQueries({ queryKey: queryCacheKey(tableArn, tab.profile, current, schema), exact: true });
      }
    },
    [tab, queryClient, updateTabTableModeAndParams],
  );

  const handle = registry.handleFor(tab && (tab.type === "sql" || tab.type === "athena") ? tab.id : null);
  const retrySqlQuery = useCallback(
    (log: LogLine) => {
      if (!handle || !handle.canRetry) return;
      const { sourceType, sourceId } = log.group;
      if (sourceType !== handle.sourceType || sourceId !== handle.sourceId || !nonBlank(log.details.sql)) return;
      const limit = numberOf(log.details.limit);
      void handle
        .retry({
          sql: log.details.sql,
          ...(limit !== null && limit > 0 ? { limit } : {}),
          sourceType,
          sourceId,
        })
        .catch((error: unknown) => console.error("SQL retry failed", error));
    },
    [handle],
  );

  return (
    <ActivityConsole
      height="100%"
      groupFilters={scope.groupFilters}
      activeTabId={scope.activeTabId}
      scopeMode={scope.scopeMode}
      types={LOG_OPERATION_TYPES}
      onRetryDynamoQuery={tab?.type === "table" ? retryDynamoQuery : undefined}
      onRetrySqlQuery={handle?.canRetry ? retrySqlQuery : undefined}
    />
  );
}
