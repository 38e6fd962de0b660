// The table-discovery settings tab: pick a profile, sign in when needed,
// tick regions and load; what the back end finds is stored by it and shows
// in the sidebar, and is listed here per region.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { startTransition, useCallback, useEffect, useMemo, useRef, useState } from "react";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { useTabConstructors, useTabs } from "../lib/tabs/TabProvider";
import type { AthenaTableRecord, TableRecord } from "../lib/state/stateRecords";
import { SETTINGS_TAB_ID } from "../lib/tabs/ids";
import { useDsqlOpenActions } from "../dsql/DsqlOpenActions";
import { dsqlConnections } from "../dsql/connections";
import { useConnectionDialog } from "../dsql/connections/ConnectionDialog";
import { useAwsSession, useCallerIdentity, useProfileSession } from "../identity/AwsSessionProvider";
import { ProfileConnectionPanel } from "../identity/ProfileConnectionPanel";
import { isLocalEndpoint } from "../identity/display";
import { deriveProfileAuthState } from "../identity/sessionRecords";
import { useIpc } from "../lib/ipc/IpcProvider";
import { commandErrorMessage } from "../lib/ipc/errors";
import { groupRegions, settingsRegions } from "./regions";
import {
  clusterName,
  initialExpansion,
  newestUsed,
  plural,
  readRegionView,
  regionHasError,
  regionTableCount,
  resultsFooter,
  type AthenaTable,
  type DsqlCluster,
  type DynamoTable,
  type RegionView,
} from "./results";

export interface TableDiscoverySettingsProps {
  tabId?: string;
  selectedProfile?: string | null;
  selectedRegions?: string[];
  onDiscoveryStateChange?: (patch: { selectedProfile?: string | null; selectedRegions?: string[] }) => void;
  onOpenTable?: (table: TableRecord) => void;
  onOpenAthenaTable?: (table: AthenaTableRecord) => void;
  isActive?: boolean;
}

const DSQL_NOTICE: Record<string, string> = {
  accessDenied: "Clusters not listed: this profile can't call dsql:ListClusters in this Region.",
  unsupportedRegion: "Aurora DSQL isn't available in this Region.",
  timeout: "Clusters not listed: the request timed out.",
};

function statusTone(status: string | null): string {
  switch (status) {
    case "ACTIVE":
      return "bg-emerald-500";
    case "IDLE":
    case "INACTIVE":
      return "bg-slate-400";
    case "CREATING":
    case "UPDATING":
    case "PENDING_SETUP":
    case "PENDING_DELETE":
      return "bg-amber-500";
    case "DELETING":
    case "DELETED":
    case "FAILED":
      return "bg-red-500";
    default:
      return "bg-slate-200";
  }
}

export function TableDiscoverySettings(props: TableDiscoverySettingsProps) {
  const { tabId = SETTINGS_TAB_ID, isActive = true, onOpenTable, onOpenAthenaTable } = props;
  const ipc = useIpc();
  const queryClient = useQueryClient();
  const { checkSession } = useAwsSession();
  const dsqlOpen = useDsqlOpenActions();
  const dialog = useConnectionDialog();
  const [ownProfile, setOwnProfile] = useState<string | null>(null);
  const [ownRegions, setOwnRegions] = useState<string[]>([]);
  const selectedProfile = props.selectedProfile !== undefined ? props.selectedProfile : ownProfile;
  const selectedRegions = props.selectedRegions ?? ownRegions;
  const report = (patch: { selectedProfile?: string | null; selectedRegions?: string[] }) => {
    if (patch.selectedProfile !== undefined) setOwnProfile(patch.selectedProfile);
    if (patch.selectedRegions !== undefined) setOwnRegions(patch.selectedRegions);
    props.onDiscoveryStateChange?.(patch);
  };

  const appProfiles = useAppStateSelector((s) => s.profiles);
  const savedConnections = useAppStateSelector((s) => s.dsqlConnections);
  const profiles = useMemo(
    () =>
      appProfiles
        .filter((p) => typeof p.name === "string")
        .map((p) => ({ name: p.name as string, local: isLocalEndpoint(typeof p.endpointUrl === "string" ? p.endpointUrl : null) }))
        .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)),
    [appProfiles],
  );
  const isLocal = profiles.find((p) => p.name === selectedProfile)?.local ?? false;

  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [order, setOrder] = useState<"asc" | "desc">("asc");
  const [filter, setFilter] = useState("");
  const [refresh, setRefresh] = useState<{ key: string; startedAt: number } | null>(null);

  const session = useProfileSession(isLocal ? null : selectedProfile, { tabId });
  const refreshKey = `${tabId}\u0000${selectedProfile ?? ""}`;
  const isRefreshing = refresh !== null && refresh.key === refreshKey && (session?.lastChecked ?? 0) < refresh.startedAt;
  const identityQuery = useCallerIdentity(selectedProfile, tabId, { enabled: !isLocal && session?.isValid === true });
  const authState = deriveProfileAuthState({
    selectedProfile,
    isLocalProfile: isLocal,
    sessionState: session,
    identity: identityQuery.data ?? null,
    identityIsLoading: identityQuery.isLoading,
    identityIsFetching: identityQuery.isFetching,
    identityError: identityQuery.error,
    isRefreshing,
  });

  const latest = useRef({ selectedProfile, isLocal, isActive, session, refresh, refreshKey });
  latest.current = { selectedProfile, isLocal, isActive, session, refresh, refreshKey };
  const doRefresh = useCallback(
    (reason: string) => {
      void reason;
      const { selectedProfile: profile, isLocal: local, isActive: active, session: record, refresh: marker, refreshKey: key } = latest.current;
      if (!profile || local || !active) return;
      if (marker && marker.key === key && marker.startedAt > (record?.lastChecked ?? 0)) return;
      setRefresh({ key, startedAt: Date.now() });
      checkSession(profile, tabId);
    },
    [checkSession, tabId],
  );

  // Once the session's check has caught up with the marker, read the identity again.
  useEffect(() => {
    if (!refresh || (session?.lastChecked ?? 0) < refresh.startedAt) return;
    if (session?.isValid && !isLocal) void identityQuery.refetch();
    setRefresh(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session?.lastChecked, refresh]);

  useEffect(() => {
    if (!isActive) return;
    const onFocus = () => doRefresh("focus");
    const onVisible = () => document.visibilityState === "visible" && doRefresh("visibility");
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [isActive, doRefresh]);

  const sortedRegions = useMemo(() => [...selectedRegions].sort(), [selectedRegions]);
  const queryKey = ["settings-table-discovery", tabId, selectedProfile, sortedRegions];
  const discovery = useQuery({
    queryKey,
    queryFn: () =>
      ipc.invoke("discover_tables_multi_region", {
        request: { profileName: selectedProfile as string, regions: selectedRegions, flowId: "table-discovery", tabId },
      }) as Promise<unknown>,
    enabled: false,
    retry: false,
  });

  const seenFailure = useRef<string | null>(null);
  useEffect(() => {
    if (!discovery.error) return;
    const marker = `${JSON.stringify(queryKey)}#${discovery.errorUpdatedAt}`;
    if (seenFailure.current === marker) return;
    seenFailure.current = marker;
    doRefresh("discovery-error");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [discovery.error, discovery.errorUpdatedAt]);

  const regionViews: RegionView[] | null = useMemo(
    () => (Array.isArray(discovery.data) ? (discovery.data as unknown[]).map(readRegionView) : null),
    [discovery.data],
  );

  useEffect(() => {
    if (regionViews) setExpanded(initialExpansion(regionViews));
  }, [regionViews]);
  useEffect(() => setExpanded(new Set()), [selectedProfile, sortedRegions.join(",")]);

  const load = () => {
    void queryClient.resetQueries({ queryKey, exact: true });
    void discovery.refetch();
  };

  const toggleRegion = (code: string) => {
    if (isLocal) {
      report({ selectedRegions: selectedRegions.includes(code) ? [] : [code] });
      return;
    }
    report({ selectedRegions: selectedRegions.includes(code) ? selectedRegions.filter((c) => c !== code) : [...selectedRegions, code] });
  };

  const connections = useMemo(() => dsqlConnections(savedConnections), [savedConnections]);
  const connectionFor = (cluster: DsqlCluster) => {
    const newest = newestUsed(savedConnections.filter((c) => c.clusterArn === cluster.arn));
    return connections.find((c) => c.id === newest?.id) ?? null;
  };

  const shownRegions = settingsRegions(filter, order);
  const loading = discovery.isFetching;
  const canLoad = Boolean(selectedProfile) && selectedRegions.length > 0 && authState.canDiscover && !loading;

  const openDynamo = (t: DynamoTable) => onOpenTable?.({ name: t.name, arn: t.arn, region: t.region, profile: t.profile });
  const openAthena = (t: AthenaTable) =>
    onOpenAthenaTable?.({ id: t.id, name: t.name, profile: t.profile, region: t.region, catalogName: t.catalogName, databaseName: t.databaseName, accountId: t.accountId });

  return (
    <main className="h-full overflow-auto bg-white p-6 font-sans text-slate-900 dark:bg-neutral-950 dark:text-neutral-100" data-testid="table-discovery">
      <header className="flex items-baseline gap-3">
        <h1 className="text-xl font-semibold">Table Discovery</h1>
        <p className="text-sm text-slate-500">Connect to AWS and discover tables</p>
        {isLocal && authState.canDiscover && <span className="ml-auto text-sm">Local Profile</span>}
      </header>

      <section className="mt-4">
        <label className="text-sm">
          AWS profile{" "}
          <select
            aria-label="AWS profile"
            value={selectedProfile ?? ""}
            onChange={(e) => report({ selectedProfile: e.target.value || null, selectedRegions: [] })}
            className="rounded border px-2 py-1 dark:bg-neutral-900"
          >
            <option value="">Select a profile</option>
            {profiles.map((p) => (
              <option key={p.name} value={p.name}>
                {p.name}
                {p.local ? " (Local)" : ""}
              </option>
            ))}
          </select>
        </label>
        {selectedProfile && !isLocal && (
          <div className="mt-2">
            <ProfileConnectionPanel
              profileName={selectedProfile}
              tabId={tabId}
              sessionState={session}
              identityQuery={identityQuery}
              authState={authState}
              isRefreshingAuth={isRefreshing}
              onRefreshAuth={() => doRefresh("manual")}
              onAuthSuccess={() => doRefresh("auth-success")}
            />
          </div>
        )}
      </section>

      {authState.canDiscover && (
        <section className="mt-4">
          <div className="flex items-center gap-3 text-sm">
            <h2 className="font-semibold">Regions</h2>
            <span>{selectedRegions.length} selected</span>
            {isLocal && <span className="text-slate-500">Local mode - single region only</span>}
            <select aria-label="Sort regions" value={order} onChange={(e) => setOrder(e.target.value as "asc" | "desc")} className="ml-auto rounded border px-1 dark:bg-neutral-900">
              <option value="asc">Ascending</option>
              <option value="desc">Descending</option>
            </select>
          </div>
          <input
            aria-label="Filter regions"
            placeholder="Filter regions..."
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            className="mt-2 w-full rounded border px-2 py-1 text-sm dark:bg-neutral-900"
          />
          <div className="mt-2 h-64 overflow-auto rounded border border-slate-200 p-2 dark:border-neutral-800">
            {shownRegions.length === 0 ? (
              <p className="text-sm">No regions match the filter</p>
            ) : (
              groupRegions(shownRegions).map(({ group, regions }) => (
                <div key={group} className="mb-2">
                  <h3 className="flex justify-between text-xs font-semibold text-slate-500">
                    <span>{group.toUpperCase()}</span>
                    <span>
                      {regions.filter((r) => selectedRegions.includes(r.RegionCode)).length}/{regions.length}
                    </span>
                  </h3>
                  {regions.map((r) => (
                    <label key={r.RegionCode} className="flex items-center gap-2 text-sm">
                      <input
                        type="checkbox"
                        checked={selectedRegions.includes(r.RegionCode)}
                        disabled={isLocal && selectedRegions.length > 0 && !selectedRegions.includes(r.RegionCode)}
                        onChange={() => toggleRegion(r.RegionCode)}
                      />
                      {r.RegionCode} - {r.RegionName}
                    </label>
                  ))}
                </div>
              ))
            )}
          </div>
          <button type="button" disabled={!canLoad} onClick={load} className="mt-3 w-full rounded bg-sky-600 py-2 text-sm text-white disabled:opacity-50">
            Load Tables
          </button>
          {loading && <p className="mt-2 text-sm">◌ Loading tables from {selectedRegions.length} {selectedRegions.length === 1 ? "region" : "regions"}...</p>}
        </section>
      )}

      {!loading && (discovery.isSuccess || discovery.isError) && (
        <section className="mt-6" aria-label="Discovery Results">
          <h2 className="font-semibold">Discovery Results</h2>
          {discovery.isError ? (
            <p role="alert" className="text-red-600">
              {commandErrorMessage(discovery.error, "Discovery failed")}
            </p>
          ) : !regionViews || regionViews.length === 0 || regionViews.every((r) => regionTableCount(r) === 0 && !regionHasError(r) && r.dsqlClusters.length === 0 && r.dsqlError === null) ? (
            <p>No tables found for the selected profile and regions.</p>
          ) : null}
          {regionViews && regionViews.length > 0 && (
            <>
              {regionViews.map((r) => {
                const open = expanded.has(r.region);
                const error = regionHasError(r);
                const toggle = () =>
                  setExpanded((current) => {
                    const next = new Set(current);
                    if (next.has(r.region)) next.delete(r.region);
                    else next.add(r.region);
                    return next;
                  });
                return (
                  <div key={r.region} className="mt-2 rounded border border-slate-200 dark:border-neutral-800" data-testid={`region-${r.region}`}>
                    <div
                      role="button"
                      tabIndex={0}
                      aria-expanded={open}
                      onClick={toggle}
                      onKeyDown={(e) => {
                        if (e.key === "Enter" || e.key === " ") {
                          e.preventDefault();
                          toggle();
                        }
                      }}
                      className="flex cursor-pointer items-center gap-2 px-3 py-2 text-sm"
                    >
                      <span aria-hidden>{open ? "▾" : "▸"}</span>
                      <span className={`inline-block h-2 w-2 rounded-full ${error ? "bg-red-500" : "bg-emerald-500"}`} />
                      <span className="font-mono">{r.region}</span>
                      {error ? <span className="text-red-600">✕ Partial results</span> : <span>{plural(regionTableCount(r), "table", "tables")}</span>}
                      {!error && <span className="ml-auto text-xs text-slate-500">Click to {open ? "collapse" : "expand"}</span>}
                    </div>
                    {open && (
                      <div className="space-y-3 px-6 pb-3 text-sm">
                        <div>
                          <h3 className="font-semibold">
                            DynamoDB <span className="font-normal text-slate-500">{plural(r.dynamoTables.length, "table", "tables")}</span>
                          </h3>
                          {r.dynamoError && <p className="rounded bg-red-50 p-2 text-red-700 dark:bg-red-950">{r.dynamoError}</p>}
                          {r.dynamoTables.length === 0 && !r.dynamoError && <p>No DynamoDB tables found.</p>}
                          {r.dynamoTables.map((t) => (
                            <div key={t.arn} className="flex items-center gap-3">
                              <span>{t.name}</span>
                              <span className="text-xs text-slate-500">Profile: {t.profile}</span>
                              <button type="button" className="ml-auto underline" aria-label={`Open ${t.name}`} onClick={() => openDynamo(t)}>
                                Open
                              </button>
                            </div>
                          ))}
                        </div>
                        <div>
                          <h3 className="font-semibold">
                            Athena{" "}
                            <span className="font-normal text-slate-500">
                              {plural(r.athenaTables.length, "table", "tables")}, {plural(r.athenaWorkgroupCount, "workgroup", "workgroups")}
                            </span>
                          </h3>
                          {r.athenaError && <p className="rounded bg-red-50 p-2 text-red-700 dark:bg-red-950">{r.athenaError}</p>}
                          {r.athenaTables.length === 0 && !r.athenaError && <p>No Athena tables found.</p>}
                          {[...r.athenaCatalogs]
                            .sort((a, b) => String(a.name).localeCompare(String(b.name)))
                            .map((catalog) => (
                              <div key={String(catalog.id)}>
                                {r.athenaDatabases
                                  .filter((d) => d.catalogId === catalog.id)
                                  .sort((a, b) => String(a.name).localeCompare(String(b.name)))
                                  .map((database) =>
                                    r.athenaTables
                                      .filter((t) => t.databaseId === database.id)
                                      .sort((a, b) => a.name.localeCompare(b.name))
                                      .map((t) => (
                                        <div key={t.id} className="flex items-center gap-3">
                                          <span>{t.name}</span>
                                          <span className="text-xs text-slate-500">
                                            {String(catalog.name)} / {String(database.name)}
                                          </span>
                                          <button type="button" className="ml-auto underline" aria-label={`Open Athena table ${t.name}`} onClick={() => openAthena(t)}>
                                            Open
                                          </button>
                                        </div>
                                      )),
                                  )}
                              </div>
                            ))}
                          {r.branchErrors.length > 0 && (
                            <div className="mt-1 rounded bg-amber-50 p-2 dark:bg-amber-950">
                              <p className="font-semibold">Athena branch errors</p>
                              {r.branchErrors.map((e, i) => (
                                <p key={i}>
                                  {String(e.operation)}
                                  {e.catalogName ? ` / ${String(e.catalogName)}` : ""}
                                  {e.databaseName ? ` / ${String(e.databaseName)}` : ""}: {String(e.message)}
                                </p>
                              ))}
                            </div>
                          )}
                        </div>
                        {r.hasDsql && (
                          <div>
                            <h3 className="font-semibold">
                              Aurora DSQL{" "}
                              {!r.dsqlNotice && !r.dsqlError && <span className="font-normal text-slate-500">{plural(r.dsqlClusters.length, "cluster", "clusters")}</span>}
                            </h3>
                            {r.dsqlNotice && (
                              <div className="rounded bg-amber-50 p-2 dark:bg-amber-950">
                                <p>{DSQL_NOTICE[r.dsqlNotice] ?? r.dsqlNotice}</p>
                                {r.dsqlNotice !== "unsupportedRegion" && selectedProfile && (
                                  <button type="button" className="underline" onClick={() => dialog.open({ mode: "addByArn", profileName: selectedProfile, region: r.region })}>
                                    Add cluster by ARN
                                  </button>
                                )}
                              </div>
                            )}
                            {r.dsqlError && <p className="rounded bg-red-50 p-2 text-red-700 dark:bg-red-950">{r.dsqlError}</p>}
                            {r.dsqlClusters.length === 0 && !r.dsqlNotice && !r.dsqlError && <p>No Aurora DSQL clusters found.</p>}
                            {r.dsqlClusters.map((c) => {
                              const connection = connectionFor(c);
                              const name = clusterName(c);
                              return (
                                <div key={c.arn || c.id} className="flex items-center gap-3">
                                  <span role="img" aria-label={c.status ?? "Status unknown"} className={`inline-block h-2 w-2 rounded-full ${statusTone(c.status)}`} />
                                  <span>{name}</span>
                                  {connection ? (
                                    <button type="button" className="ml-auto underline" aria-label={`Open ${name}`} onClick={() => dsqlOpen.openConnection(connection)}>
                                      Open
                                    </button>
                                  ) : (
                                    <button
                                      type="button"
                                      className="ml-auto underline"
                                      aria-label={`Connect to ${name}`}
                                      onClick={() => dialog.open({ mode: "new", profileName: c.profile || selectedProfile || undefined, clusterArn: c.arn })}
                                    >
                                      Connect
                                    </button>
                                  )}
                                </div>
                              );
                            })}
                          </div>
                        )}
                      </div>
                    )}
                  </div>
                );
              })}
              <p className="mt-3 text-xs text-slate-500">{resultsFooter(regionViews)}</p>
            </>
          )}
        </section>
      )}
    </main>
  );
}

// The route's page: the settings tab is created or activated, and the screen
// keeps its choices in it.
export function TableDiscoveryPage() {
  const { tabs, activeTabId, setActiveTab, updateSettingsTabDiscoveryState } = useTabs();
  const { newSettingsTab, newTableTab, newAthenaTab } = useTabConstructors();
  const tab = tabs.find((t) => t.id === SETTINGS_TAB_ID) as (Record<string, unknown> & { id: string }) | undefined;
  // At start the workspace may still move from a stale path to the restored
  // active tab (a router transition that unmounts this page). Arming in a
  // transition of our own lets that move land first.
  const [armed, setArmed] = useState(false);
  useEffect(() => startTransition(() => setArmed(true)), []);
  useEffect(() => {
    if (!armed) return;
    if (!tab) newSettingsTab();
    else if (activeTabId !== tab.id) setActiveTab(tab.id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [armed]);
  // Choices are kept in the tab: nothing to choose until it exists.
  if (!tab) return null;
  const profile = typeof tab?.selectedProfile === "string" ? tab.selectedProfile : null;
  const regions = Array.isArray(tab?.selectedRegions) ? (tab.selectedRegions as unknown[]).filter((r): r is string => typeof r === "string") : [];
  return (
    <TableDiscoverySettings
      selectedProfile={profile}
      selectedRegions={regions}
      isActive={activeTabId === SETTINGS_TAB_ID}
      onDiscoveryStateChange={(patch) => updateSettingsTabDiscoveryState(SETTINGS_TAB_ID, patch)}
      onOpenTable={newTableTab}
      onOpenAthenaTable={(t) => newAthenaTab(t)}
    />
  );
}
