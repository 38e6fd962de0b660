import type { EditableGridCell, GridCell } from "@glideapps/glide-data-grid";
import { useInfiniteQuery, useQuery, useQueryClient, type InfiniteData } from "@tanstack/react-query";
import { stringify } from "lossless-json";
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useParams } from "react-router";

import { queryConfigurationFrom, type TableQueryConfiguration } from "../../collections/queryDocument";
import { SaveQueryToCollectionDialog } from "../../collections/SaveQueryToCollectionDialog";
import { useTabs } from "../../lib/tabs/TabProvider";
import { useTableJobs } from "../../jobs/TableJobs";
import { tableNameOfArn } from "../../jobs/tracker";
import { useOptionalSnapshots } from "../../snapshots/SnapshotProvider";
import { SnapshotSqlMenu } from "../../snapshots/SnapshotSqlMenu";
import { snapshotOpener } from "../../snapshots/model";
import type { Tab } from "../../lib/tabs/types";
import { DataGrid } from "../../lib/grid";
import { toast } from "../../lib/toast/toastStore";
import { commandErrorMessage } from "../../lib/ipc/errors";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { rowDownloadFileName } from "../../lib/downloads/downloads";
import { itemTypesOf } from "../editing/attributeTypes";
import { isRealChange, realChangeCount, type StagedChanges } from "../editing/staged";
import { errorPanelModel } from "../errorPanel";
import { QueryForm } from "../forms/QueryForm";
import { ScanForm } from "../forms/ScanForm";
import { queryComparisonKey } from "../params/queryParams";
import { rowKeyOf } from "../rowKey";
import { useTableSelection } from "../selection/TableSelectionProvider";
import { useInspectorFollowsRows } from "../inspector/useInspectorFollowsRows";
import { useStagedUpdates } from "../staged/StagedUpdatesProvider";
import type { QueryParams, ScanParams, TableSchema } from "../../lib/ipc/types/tables";
import { withShownColumns } from "./attributes";
import { EditItemDialog } from "./EditItemDialog";
import { ErrorPanel } from "./ErrorPanel";
import { pageValueMarks, valueMarkOf } from "./cells";
import { isItemCell, itemCell, itemCellEdit, itemCellRenderers } from "./itemCells";
import { frozenColumnCount, itemColumns, itemHeaderIcons } from "./itemColumns";
import { LoadingMoreNote } from "./LoadingMoreNote";
import { ReviewChanges } from "./ReviewChanges";
import { queryParamsFromRow, queryWithEntries } from "./queryWith";
import { saveItems, viewFolderAction } from "../../lib/downloads/saveItems";
import { filterActive, TableToolbar } from "./TableToolbar";
import { ViewDataDialog } from "./ViewDataDialog";
import { useFilterPaths } from "./useFilterPaths";
import { useRefreshAfterTableJobs, useSessionCheckOnFailure } from "./useTableWatchers";
import {
  effectiveScanParams,
  loadedView,
  nextPageCursor,
  PagedReadParents,
  queryCacheKey,
  queryIsReady,
  readQueryPage,
  readScanPage,
  readTableSchema,
  scanCacheKey,
  schemaCacheKey,
  type DynamoTablePage,
} from "./reads";

type Mode = "scan" | "query";

// The editor comes as a chunk of its own the first time a JSON view opens.
const TableJsonView = lazy(() => import("./TableJsonView").then((module) => ({ default: module.TableJsonView })));

const EMPTY_QUERY: QueryParams = { indexName: "base-table", pk: { type: "string", value: "" } };

// Route parameters arrive decoded once; the table ARN was encoded into the
// path, so it is decoded once more (and kept as it is when that fails).
function decodeArn(raw: string | undefined): string {
  if (!raw) return "";
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

// A read that failed stays failed until the user asks again (Refresh, new
// parameters): coming back to the tab, to the window or to the network does
// not run it again behind their back. The backend already retried it.
const unlessFailed = (query: { state: { status: string } }) => query.state.status !== "error";

function usePagedRead(
  kind: "table-scan" | "table-query",
  key: unknown[],
  enabled: boolean,
  read: (parentId: string, cursor: string | undefined) => Promise<DynamoTablePage>,
  parents: PagedReadParents,
) {
  return useInfiniteQuery<DynamoTablePage, unknown, InfiniteData<DynamoTablePage>, unknown[], string | undefined>({
    queryKey: key,
    enabled,
    retry: false,
    retryOnMount: false,
    refetchOnMount: unlessFailed,
    refetchOnWindowFocus: unlessFailed,
    refetchOnReconnect: unlessFailed,
    staleTime: 0,
    initialPageParam: undefined,
    queryFn: ({ pageParam }) => read(parents.forPage(kind, key, pageParam === undefined), pageParam),
    getNextPageParam: (last) => nextPageCursor(last),
  });
}

// The DynamoDB table tab at both of its routes.
export function TableTabScreen() {
  const params = useParams();
  const tableArn = decodeArn(params.tableArn);
  const { tabs } = useTabs();
  // The tab of this table under the route's profile: another profile's tab
  // of the same table is a tab of its own.
  const tab = tabs.find((candidate) => candidate.type === "table" && candidate.tableArn === tableArn && candidate.profile === params.profile);
  if (!tab) return <p className="p-4 text-sm">Invalid tab type</p>;
  return <TableTabContent key={tab.id} tab={tab} />;
}

function TableTabContent({ tab }: { tab: Tab }) {
  const ipc = useIpc();
  const queryClient = useQueryClient();
  const { updateTabTableMode, updateTabScanParams, updateTabTableQueryParams, updateTabTableModeAndParams, updateTabAttributes, addTab } = useTabs();
  const tableArn = String(tab.tableArn ?? tab.id);
  const profile = tab.profile;
  const snapshotLists = useOptionalSnapshots();
  const mode: Mode = tab.mode === "query" ? "query" : "scan";
  const scanParams = (tab.scanParams as ScanParams | null | undefined) ?? null;
  const queryParams = (tab.queryParams as QueryParams | undefined) ?? EMPTY_QUERY;
  const { updates: staged, stageUpdates: stage, clearUpdates: clearStaged, confirmDiscard, commitUpdates, isCommitting: committing, registerRefreshCallback } = useStagedUpdates();
  const [filterOpen, setFilterOpen] = useState(false);
  const [reviewOpen, setReviewOpen] = useState(false);
  const [savingQuery, setSavingQuery] = useState<TableQueryConfiguration | null>(null);
  const [jsonView, setJsonView] = useState(false);
  const [editing, setEditing] = useState<Record<string, unknown> | null>(null);
  const [viewing, setViewing] = useState<Record<string, unknown> | null>(null);
  const parents = useRef(new PagedReadParents()).current;
  const selection = useTableSelection();
  const held = selection.getSelection(tab.id, mode);

  const schemaKey = schemaCacheKey(tableArn, profile);
  const schemaQuery = useQuery<TableSchema>({
    queryKey: schemaKey,
    retry: 1,
    retryOnMount: false,
    queryFn: () => readTableSchema(ipc, tableArn, profile, tab.id),
  });
  const schema = schemaQuery.data ?? null;

  // Only the shown mode reads: a tab showing its query does not scan the
  // whole table behind it (the scan reads when the user switches to it).
  const scanKey = scanCacheKey(tableArn, profile, scanParams);
  const scan = usePagedRead(
    "table-scan",
    scanKey,
    schema !== null && mode === "scan",
    (parentId, cursor) => readScanPage(ipc, { profileName: profile, tableArn, parentId, tabId: tab.id, exclusiveStartKey: cursor }, scanParams, schema),
    parents,
  );
  const queryKey = queryCacheKey(tableArn, profile, queryParams, schema);
  const query = usePagedRead(
    "table-query",
    queryKey,
    schema !== null && mode === "query" && queryIsReady(queryParams),
    (parentId, cursor) => readQueryPage(ipc, { profileName: profile, tableArn, parentId, tabId: tab.id, exclusiveStartKey: cursor }, queryParams, schema),
    parents,
  );
  const current = mode === "scan" ? scan : query;
  const pages = current.data?.pages;
  const visibleAttributes = useMemo(() => ((tab.attributes as unknown[] | undefined) ?? []).filter((name): name is string => typeof name === "string"), [tab.attributes]);
  const loaded = useMemo(() => loadedView(pages ?? [], schema), [pages, schema]);
  const view = useMemo(() => withShownColumns(loaded, visibleAttributes), [loaded, visibleAttributes]);
  // Which loaded values are binary or sets (the grid shows them as such).
  const valueMarks = useMemo(() => pageValueMarks(pages ?? []), [pages]);

  const reload = useCallback(async () => {
    await queryClient.refetchQueries({ queryKey: schemaKey, exact: true }, { throwOnError: true });
    if (!queryClient.getQueryData(schemaKey)) return;
    // A refetch re-reads as many pages as were loaded, each from the
    // cursor of the page just re-read. Only the shown mode's read: the other
    // one is re-read when the user switches to it (its pages are never fresh).
    if (mode === "scan") await queryClient.refetchQueries({ queryKey: scanKey, exact: true }, { throwOnError: true });
    else if (queryIsReady(queryParams)) await queryClient.refetchQueries({ queryKey, exact: true }, { throwOnError: true });
  }, [queryClient, mode, JSON.stringify(schemaKey), JSON.stringify(scanKey), JSON.stringify(queryKey), queryParams]);
  // Failures of a plain refresh show in the error panel.
  const refresh = useCallback(() => void reload().catch(() => undefined), [reload]);
  useRefreshAfterTableJobs(tableArn, refresh);
  const jobs = useTableJobs({
    tableArn,
    profileName: profile,
    schemaRegion: schema?.region ?? null,
    pk: schema?.pk.name ?? null,
    sk: schema?.sk?.name ?? null,
    onTruncateStarted: () => {
      clearStaged();
      refresh();
    },
    ...(snapshotLists ? { openSnapshot: snapshotOpener(addTab) } : {}),
  });
  useSessionCheckOnFailure(profile, tab.id, scan.isError ? scan.errorUpdatedAt : 0);
  useSessionCheckOnFailure(profile, tab.id, query.isError ? query.errorUpdatedAt : 0);
  const filterPaths = useFilterPaths(tableArn, filterOpen, current.dataUpdatedAt);
  // Every change of the staged changes re-reads what is shown.
  useEffect(() => registerRefreshCallback(tab.id, refresh), [registerRefreshCallback, tab.id, refresh]);

  const submitScan = useCallback(
    (next: ScanParams) => {
      // Parameters that read the same rows keep the loaded pages.
      if (JSON.stringify(effectiveScanParams(next)) === JSON.stringify(effectiveScanParams(scanParams))) return;
      updateTabScanParams(tab.id, next);
    },
    [scanParams, tab.id, updateTabScanParams],
  );
  const submitQuery = useCallback(
    (next: QueryParams) => {
      if (queryComparisonKey(next, schema) === queryComparisonKey(queryParams, schema)) {
        void queryClient.refetchQueries({ queryKey, exact: true });
        return;
      }
      updateTabTableQueryParams(tab.id, next);
    },
    [schema, queryParams, queryClient, JSON.stringify(queryKey), tab.id, updateTabTableQueryParams],
  );

  const failure = schemaQuery.error ?? (current.error as unknown) ?? null;
  const failureModel = failure
    ? errorPanelModel(failure, schemaQuery.error ? undefined : mode === "scan" ? "Failed to scan table" : "Failed to query table")
    : null;

  // A read that found no items still has the table's keys: the grid heads
  // them instead of a "Loading..." column over "No items found".
  const readDone = schema !== null && !(current.isPending && current.fetchStatus !== "idle");
  const shownColumnNames = useMemo(
    () => (view.columns.length === 0 && readDone && schema ? [schema.pk.name, ...(schema.sk ? [schema.sk.name] : [])] : view.columns),
    [view.columns, readDone, schema],
  );
  const columns = useMemo(() => itemColumns(shownColumnNames, schema), [shownColumnNames, schema]);
  const rowKeys = useMemo(() => view.rows.map((row, index) => (schema ? rowKeyOf(row, schema) : String(index))), [view.rows, schema]);
  // What a row shows: its staged updated item when that really changes it.
  const shownRow = useCallback(
    (row: number): Record<string, unknown> => {
      const change = staged[rowKeys[row] as string];
      if (change?.operationType === "Update" && change.updatedData && isRealChange(change)) return change.updatedData;
      return view.rows[row] as Record<string, unknown>;
    },
    [staged, rowKeys, view.rows],
  );
  const rowState = useCallback(
    (row: number): "updated" | "deleted" | undefined => {
      const change = staged[rowKeys[row] as string];
      if (!change || !isRealChange(change)) return undefined;
      return change.operationType === "Delete" ? "deleted" : "updated";
    },
    [staged, rowKeys],
  );
  const getCellContent = useCallback(
    (column: number, row: number): GridCell => {
      // Outside the loaded rows (a range the grid showed before they
      // shrank) a cell is empty.
      if (row < 0 || row >= view.rows.length) return itemCell(undefined, false);
      const name = view.columns[column] as string;
      return itemCell(shownRow(row)[name], rowState(row) === "deleted", valueMarkOf(valueMarks[row], name));
    },
    [view.columns, view.rows.length, shownRow, rowState, valueMarks],
  );

  const onCellEdited = useCallback(
    (column: number, row: number, cell: EditableGridCell) => {
      // A row staged for deletion takes no edits.
      if (!schema || !isItemCell(cell) || rowState(row) === "deleted") return;
      const name = view.columns[column] as string;
      const base = shownRow(row);
      // An editor closed with its text unchanged stages nothing.
      const parsed = itemCellEdit(cell.data);
      if (!parsed) return;
      const updated = { ...base, [name]: parsed.value };
      // A row already changed keeps the item its change was made against,
      // so a newer read never turns into a change the user did not make.
      const rowKey = rowKeys[row] as string;
      const earlier = staged[rowKey];
      const loaded = view.rows[row] as Record<string, unknown>;
      const original = earlier?.operationType === "Update" && earlier.originalData ? earlier.originalData : loaded;
      stage({
        [rowKey]: {
          operationType: "Update",
          originalData: original,
          originalTypes: original === loaded ? itemTypesOf(loaded) : (earlier?.originalTypes ?? itemTypesOf(original)),
          updatedData: updated,
          tableArn,
          profileName: profile,
          schema,
        },
      });
    },
    [schema, view.columns, view.rows, shownRow, rowState, rowKeys, stage, staged, tableArn, profile],
  );

  // The toast of a failed commit tells why; the staged changes stay.
  const commit = useCallback(() => commitUpdates().then(() => true, () => false), [commitUpdates]);
  const changeCount = realChangeCount(staged);

  // Row keys to data indexes: menus act on thousands of selected rows.
  const rowIndexByKey = useMemo(() => new Map(rowKeys.map((key, index) => [key, index])), [rowKeys]);
  const rowById = useCallback((rowId: string) => {
    const index = rowIndexByKey.get(rowId);
    return index === undefined ? undefined : view.rows[index];
  }, [view.rows, rowIndexByKey]);
  const copyRow = useCallback(
    async (rowId: string) => {
      const row = rowById(rowId);
      if (!row) return;
      try {
        await navigator.clipboard.writeText(stringify(row, undefined, 2) ?? "null");
        toast({ title: "Copied", description: "Row copied to clipboard" });
      } catch {
        toast({ title: "Error", description: "Failed to copy to clipboard", variant: "destructive" });
      }
    },
    [rowById],
  );
  const downloadRow = useCallback(
    async (rowId: string) => {
      const row = rowById(rowId);
      if (!row) return;
      const filename = rowDownloadFileName(row, new Date());
      try {
        const path = String(await ipc.invoke("save_json_to_file", { data: stringify(row, undefined, 2) ?? "null", filename }));
        toast({ title: "Downloaded", description: filename, action: viewFolderAction(ipc, path) });
      } catch (error) {
        toast({ title: "Download failed", description: commandErrorMessage(error, "Unable to save the file to disk."), variant: "destructive" });
      }
    },
    [rowById, ipc],
  );

  // Stages a delete of every given row (replacing a staged update of it).
  const stageDeletes = useCallback(
    (rowIds: readonly string[]) => {
      if (!schema) return;
      const changes: StagedChanges = {};
      for (const rowId of rowIds) {
        const row = rowById(rowId);
        if (row) changes[rowId] = { operationType: "Delete", originalData: row, originalTypes: itemTypesOf(row), tableArn, profileName: profile, schema };
      }
      const count = Object.keys(changes).length;
      if (count === 0) return;
      stage(changes);
      if (count === 1) toast({ title: "Delete staged", description: "The item has been staged for deletion." });
      else toast({ title: "Deletes staged", description: `${count} items staged for deletion.` });
    },
    [schema, rowById, tableArn, profile, stage],
  );

  // The loaded rows of the current mode as a file in Downloads; "View" opens
  // only the folder that holds it.
  const downloadPage = useCallback(
    (format: "json" | "csv") => {
      const visible = ((tab.attributes as string[] | undefined) ?? []).filter((name) => typeof name === "string");
      return saveItems(ipc, { format, rows: view.rows, tableArn, visible, loadedColumns: view.columns, source: "page" });
    },
    [view, tab.attributes, tableArn, ipc],
  );
  useInspectorFollowsRows(tableArn, rowById, schema !== null && !current.isFetching);
  // The row menu's export of the rows it acts on.
  const exportRows = useCallback(
    (rowIds: readonly string[], format: "json" | "csv") => {
      const visible = ((tab.attributes as string[] | undefined) ?? []).filter((name) => typeof name === "string");
      const rows = rowIds.map(rowById).filter((row): row is Record<string, unknown> => row !== undefined);
      return saveItems(ipc, { format, rows, tableArn, visible, loadedColumns: view.columns, source: "selection" });
    },
    [rowById, tab.attributes, tableArn, view.columns, ipc],
  );

  const getRowId = useCallback((row: number) => rowKeys[row] as string, [rowKeys]);
  const onEndReached = useCallback(() => {
    if (current.hasNextPage && !current.isFetching) void current.fetchNextPage();
  }, [current]);

  const loading = schemaQuery.isPending || (current.isPending && current.fetchStatus !== "idle");
  // A failed re-read keeps the rows read before: the error panel above says
  // what failed, and nothing is drawn over those rows.
  const overlay = failureModel
    ? view.rows.length === 0
      ? "Error loading data"
      : null
    : loading
      ? "Loading..."
      : view.rows.length === 0
        ? "No items found"
        : null;
  const hasIndexes = (schema?.indexes?.length ?? 0) > 0;

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="table-tab">
      <TableToolbar
        mode={mode}
        onModeChange={(next) => updateTabTableMode(tab.id, next)}
        jsonView={jsonView}
        onToggleView={() => setJsonView((on) => !on)}
        columns={loaded.columns}
        attributes={visibleAttributes}
        onAttributesChange={(next) => updateTabAttributes(tab.id, next)}
        filterOpen={filterOpen}
        filterActive={filterActive(mode, scanParams, queryParams)}
        onToggleFilter={() => setFilterOpen((open) => !open)}
        onRefresh={refresh}
        changeCount={changeCount}
        onReview={() => setReviewOpen(true)}
        onDiscard={clearStaged}
        itemCount={view.rows.length}
        downloadDisabled={loading || view.rows.length === 0}
        onDownload={downloadPage}
        {...jobs.toolbar}
        {...(snapshotLists ? { sqlMenu: <SnapshotSqlMenu tableArn={tableArn} tableName={tableNameOfArn(tableArn) ?? ""} profileName={profile} /> } : {})}
      />
      {jobs.panels}
      {schema && mode === "query" && (
        <div className="border-b p-2">
          <QueryForm
            schema={schema}
            queryParams={queryParams}
            filterOpen={filterOpen}
            learnedPaths={filterPaths}
            isLoading={query.isFetching}
            onSubmit={submitQuery}
            onSaveToCollection={(params) => setSavingQuery(queryConfigurationFrom(params, schema, { tableArn, profileName: profile }))}
          />
        </div>
      )}
      {schema && mode === "scan" && (filterOpen || hasIndexes) && (
        <div className="border-b p-2">
          <ScanForm schema={schema} scanParams={scanParams} filterOpen={filterOpen} learnedPaths={filterPaths} onSubmit={submitScan} />
        </div>
      )}
      {failureModel && <ErrorPanel model={failureModel} onRefresh={refresh} />}
      {jobs.dialogs}
      {savingQuery && <SaveQueryToCollectionDialog query={savingQuery} onClose={() => setSavingQuery(null)} />}
      {reviewOpen && (
        <ReviewChanges
          staged={staged}
          committing={committing}
          onClear={() => void confirmDiscard().then((discard) => discard && clearStaged())}
          onClose={() => setReviewOpen(false)}
          onCommit={() => void commit().then((done) => done && setReviewOpen(false))}
          onRestage={(rowKey, change) => stage({ [rowKey]: change })}
        />
      )}
      {editing && schema && (
        <EditItemDialog item={editing} schema={schema} tableArn={tableArn} profileName={profile} onClose={() => setEditing(null)} onSaved={reload} />
      )}
      {viewing && <ViewDataDialog item={viewing} onClose={() => setViewing(null)} />}
      <div className="relative min-h-0 flex-1">
        {jsonView ? (
          <Suspense fallback={null}>
            <TableJsonView pages={pages ?? []} visible={visibleAttributes} onNearEnd={onEndReached} />
          </Suspense>
        ) : (
          <DataGrid
            columns={columns}
            rowCount={view.rows.length}
            getCellContent={getCellContent}
            getRowId={getRowId}
            getRowData={(row) => view.rows[row]}
            getRowState={rowState}
            onCellEdited={onCellEdited}
            contextMenu={{
              render: (args) => {
                const many = args.selectedRowIds.length > 1 && args.selectedRowIds.includes(args.rowId);
                const ids = many ? args.selectedRowIds : [args.rowId];
                return (
                  <div role="menu" className="fixed z-50 flex flex-col rounded border bg-white p-1 text-sm shadow dark:bg-neutral-900" style={{ left: args.bounds.x, top: args.bounds.y }}>
                    {!many &&
                      schema &&
                      queryWithEntries(schema).map((entry) => (
                        <button
                          key={entry.label}
                          type="button"
                          role="menuitem"
                          onClick={() => {
                            const row = view.rows[rowKeys.indexOf(args.rowId)];
                            if (row) {
                              updateTabTableModeAndParams(tab.id, "query", queryParamsFromRow(row, schema, entry.target));
                              toast({ title: "Switched to Query Mode", description: "Parameters populated" });
                            }
                            args.onClose();
                          }}
                        >
                          {entry.label}
                        </button>
                      ))}
                    {!many && (
                      <>
                        <button
                          type="button"
                          role="menuitem"
                          onClick={() => {
                            const row = rowById(args.rowId);
                            if (row) setViewing(row);
                            args.onClose();
                          }}
                        >
                          View
                        </button>
                        <button
                          type="button"
                          role="menuitem"
                          disabled={!schema}
                          onClick={() => {
                            const row = rowById(args.rowId);
                            if (row) setEditing(row);
                            args.onClose();
                          }}
                        >
                          Edit
                        </button>
                        <button type="button" role="menuitem" onClick={() => void copyRow(args.rowId).finally(args.onClose)}>
                          Copy
                        </button>
                        <button type="button" role="menuitem" onClick={() => void downloadRow(args.rowId).finally(args.onClose)}>
                          Download
                        </button>
                      </>
                    )}
                    {many &&
                      (["json", "csv"] as const).map((format) => (
                        <button key={format} type="button" role="menuitem" onClick={() => void exportRows(ids, format).finally(args.onClose)}>
                          {format === "json" ? "Export JSON" : "Export CSV"}
                        </button>
                      ))}
                    <button
                      type="button"
                      role="menuitem"
                      onClick={() => {
                        stageDeletes(ids);
                        args.onClose();
                      }}
                    >
                      {many ? `Delete ${ids.length} ${ids.length === 1 ? "item" : "items"}` : "Delete"}
                    </button>
                  </div>
                );
              },
            }}
            ensurePlaceholderColumn
            freezeColumns={frozenColumnCount(schema)}
            customRenderers={itemCellRenderers}
            headerIcons={itemHeaderIcons}
            rowHeight={40}
            sorting={{ mode: "client", resetKey: JSON.stringify(mode === "scan" ? scanKey : queryKey) }}
            selection={{
              scopeKey: `${tableArn}:${mode}`,
              selectedRowIds: held.selectedRowKeys,
              focusedRowId: held.focusedRowKey,
              onSelectionChange: (ids) => selection.setSelectedRowKeys(tab.id, mode, ids),
              onFocusedRowChange: (id) => selection.setFocusedRowKey(tab.id, mode, id),
            }}
            inspector={{ enabled: true, name: "Row Data", getMetadata: () => ({ tableArn, profileName: profile, schema }) }}
            hasMoreRows={Boolean(current.hasNextPage)}
            isLoadingMore={current.isFetchingNextPage}
            loadedPageCount={pages?.length ?? 0}
            onEndReached={onEndReached}
          />
        )}
        {overlay && (
          <div className="pointer-events-none absolute inset-0 flex items-center justify-center text-sm text-neutral-500">{overlay}</div>
        )}
        <LoadingMoreNote loading={current.isFetchingNextPage} />
      </div>
    </div>
  );
}
