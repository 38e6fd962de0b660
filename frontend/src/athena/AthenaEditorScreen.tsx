import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useParams } from "react-router";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { athenaTableList } from "../lib/state/stateRecords";
import { useTabConstructors, useTabs } from "../lib/tabs/TabProvider";
import type { Tab } from "../lib/tabs/types";
import { useIpc } from "../lib/ipc/IpcProvider";
import { SqlQueryTab, type SqlQueryResult } from "../lib/sql/SqlQueryTab";
import type { SqlColumn } from "../lib/sql/schema";
import { GroupedConditionEditor, type FilterParams } from "../lib/sqlfilter";
import { AthenaSettings } from "./AthenaSettings";
import { ColumnChooser } from "./ColumnChooser";
import { athenaCommands } from "./commands";
import { ATHENA_FLOW_ID, cancelTabQuery, runAthenaQuery, type AthenaQueryContext } from "./runQuery";
import { filterChange, generateSql, readAthenaTabState, switchToFilter, switchToSql } from "./tabState";
import { automaticWorkgroup, offeredWorkgroups, workgroupList } from "./workgroups";

// Route parameters arrive decoded once; the table id was encoded into the
// path, so it is decoded once more (and kept as it is when that fails).
export function decodeTableId(raw: string | undefined): string {
  if (!raw) return "";
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

// The "/athena/:tableId" route: opens (or activates) the table's tab and
// shows the active Athena tab.
export function AthenaEditorScreen() {
  const { tableId: raw } = useParams();
  const tableId = decodeTableId(raw);
  const { tabs, activeTabId, setActiveTab } = useTabs();
  const { newAthenaTab } = useTabConstructors();
  const athenaTables = useAppStateSelector((s) => s.athenaTables);
  const table = useMemo(() => athenaTableList(athenaTables).find((t) => t.id === tableId), [athenaTables, tableId]);
  const tabId = `athena-${tableId}`;
  const open = tabs.find((t) => t.id === tabId);

  useEffect(() => {
    if (open) {
      if (activeTabId !== tabId) setActiveTab(tabId);
    } else if (table) {
      newAthenaTab(table);
    }
    // Only the route's table decides; the tab list follows from it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tabId, Boolean(open), Boolean(table)]);

  const active = tabs.find((t) => t.id === activeTabId && t.type === "athena");
  if (!active) {
    return <div className="p-4 text-sm text-neutral-600">{table || open ? "Opening…" : "This Athena table is not in the table list."}</div>;
  }
  return <AthenaTabView key={active.id} tab={active} />;
}

function AthenaTabView({ tab }: { tab: Tab }) {
  const ipc = useIpc();
  const commands = useMemo(() => athenaCommands(ipc), [ipc]);
  const { updateAthenaTabQuery, updateAthenaTabState, updateAthenaTabSettings } = useTabs();
  const record = tab as unknown as Record<string, unknown>;
  // Read once per tab record, so the SQL below is generated only when the filter changes.
  const state = useMemo(() => readAthenaTabState(tab as unknown as Record<string, unknown>), [tab]);
  const tableName = String(record.tableName ?? tab.label ?? "");
  const tableId = String(record.tableId ?? "");
  const profile = String(tab.profile ?? "");
  const region = String(record.region ?? "");
  const accountId = String(record.accountId ?? "");
  const [modeMessage, setModeMessage] = useState<string | null>(null);
  // The SQL text as last written, ahead of the tab record's next render.
  const written = useRef<string | null>(null);
  const persistDraft = useCallback(
    (id: string, text: string) => {
      written.current = text;
      updateAthenaTabQuery(id, text);
    },
    [updateAthenaTabQuery],
  );
  const [columns, setColumns] = useState<SqlColumn[]>([]);

  const workgroupsState = useAppStateSelector((s) => s.athenaWorkgroups);
  const offered = useMemo(
    () => offeredWorkgroups(workgroupList(workgroupsState), { profile, accountId, region }),
    [workgroupsState, profile, accountId, region],
  );
  const automatic = automaticWorkgroup(offered);

  // A tab without a workgroup takes the automatic one (its output location kept).
  useEffect(() => {
    if (state.workgroup === null && automatic !== null) updateAthenaTabSettings(tab.id, automatic, state.outputLocation);
  }, [automatic, state.workgroup, state.outputLocation, tab.id, updateAthenaTabSettings]);

  const generated = useMemo(() => generateSql(state.filterParams, tableName), [state.filterParams, tableName]);

  const context: AthenaQueryContext = {
    profileName: profile,
    region,
    accountId,
    catalogName: String(record.catalogName ?? ""),
    databaseName: String(record.databaseName ?? ""),
    tableName,
    tableId,
    workgroup: state.workgroup ?? automatic ?? null,
    outputLocation: state.outputLocation,
    tabId: tab.id,
    flowId: ATHENA_FLOW_ID,
  };

  const setFilter = (filter: FilterParams) => {
    written.current = null;
    updateAthenaTabState(tab.id, filterChange(filter, tableName));
    setModeMessage(null);
  };

  const onInputModeChange = (mode: "filter" | "sql") => {
    if (mode === state.inputMode) return;
    if (mode === "sql") {
      const toSql = switchToSql(state, tableName);
      if ("message" in toSql) {
        setModeMessage(toSql.message);
        return;
      }
      written.current = null;
      updateAthenaTabState(tab.id, toSql.patch);
      setModeMessage(null);
      return;
    }
    const outcome = switchToFilter({ ...state, queryText: written.current ?? state.queryText }, tableName, columns);
    if ("message" in outcome) setModeMessage(outcome.message);
    else {
      written.current = null;
      updateAthenaTabState(tab.id, outcome.patch);
      setModeMessage(null);
    }
  };

  const listColumns = useCallback(async () => {
    const list = await commands.listTableColumns(tableId);
    setColumns(list);
    return list;
  }, [commands, tableId]);

  const withId = (result: SqlQueryResult): string => {
    const id = result.queryExecutionId;
    if (typeof id !== "string" || id.trim() === "") throw new Error("Athena query result metadata is missing.");
    return id;
  };

  const sortOptions = (cols: SqlColumn[]) => {
    const names = cols.map((c) => c.name);
    const sort = state.filterParams.sort;
    if (sort && !names.includes(sort.column)) names.push(sort.column);
    return names;
  };

  return (
    <SqlQueryTab
      tabId={tab.id}
      initialQuery={state.queryText}
      persistDraft={persistDraft}
      tableAlias={tableName}
      selectionScopeKey={`athena:${tableId}`}
      canLoadColumns
      listColumns={listColumns}
      query={(sql, maxRows) => runAthenaQuery(commands, context, sql, maxRows) as unknown as Promise<SqlQueryResult>}
      cancelQuery={() => cancelTabQuery(commands, tab.id)}
      ackResult={async (path, result) => {
        await commands.ackQueryResult(withId(result), path);
      }}
      exportResult={(path, format, filename, rowIndices, pretty, result) =>
        commands.exportQueryResult({ queryExecutionId: withId(result), arrowIpcPath: path, format, filename, rowIndices: rowIndices ?? null, pretty })
      }
      canRun
      getRunError={() => (state.inputMode === "filter" && generated.errors.length > 0 ? generated.errors.join("\n") : null)}
      externalStatusMessage={modeMessage}
      inputMode={state.inputMode}
      onInputModeChange={onInputModeChange}
      runSqlText={state.inputMode === "filter" ? generated.sql : undefined}
      renderFilterPanel={(cols) => (
        <GroupedConditionEditor
          where={state.filterParams.where}
          columns={cols}
          onChange={(where) => setFilter({ ...state.filterParams, where })}
        />
      )}
      renderFilterActionControls={(cols) => (
        <div className="flex items-center gap-2">
          <ColumnChooser columns={cols} chosen={state.filterParams.columns} onChange={(columns) => setFilter({ ...state.filterParams, columns })} />
          <select
            aria-label="Sort"
            className="rounded border bg-transparent px-2 py-1 text-sm"
            disabled={sortOptions(cols).length === 0}
            value={state.filterParams.sort ? `${state.filterParams.sort.direction}:${state.filterParams.sort.column}` : ""}
            onChange={(event) => {
              const value = event.target.value;
              const at = value.indexOf(":");
              setFilter({
                ...state.filterParams,
                sort: value === "" ? null : { direction: value.slice(0, at) === "desc" ? "desc" : "asc", column: value.slice(at + 1) },
              });
            }}
          >
            <option value="">No sort</option>
            {sortOptions(cols).flatMap((name) => [
              <option key={`asc:${name}`} value={`asc:${name}`}>{`Sort ${name} ASC`}</option>,
              <option key={`desc:${name}`} value={`desc:${name}`}>{`Sort ${name} DESC`}</option>,
            ])}
          </select>
        </div>
      )}
      dialect="athena"
      retrySource={{ sourceType: "athena", sourceId: tableId }}
      actionPanelRightSlot={
        <AthenaSettings
          workgroup={state.workgroup}
          outputLocation={state.outputLocation}
          offered={offered}
          automatic={automatic}
          onChange={(workgroup, outputLocation) => updateAthenaTabSettings(tab.id, workgroup, outputLocation)}
        />
      }
    />
  );
}
