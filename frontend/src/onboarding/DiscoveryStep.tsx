// "/onboarding/discovery": one live search over the chosen profile and
// regions, then the first table, Athena table or DSQL cluster to open.

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { trackEvent } from "../lib/analytics/client";
import { useTabConstructors, useTabs } from "../lib/tabs/TabProvider";
import { newAthenaTab } from "../lib/tabs/ids";
import { useDsqlOpenActions } from "../dsql/DsqlOpenActions";
import type { DsqlConnection } from "../dsql/connections";
import { useConnectionDialog } from "../dsql/connections/ConnectionDialog";
import { connectionEntries, type DsqlConnectionEntry } from "../dsql/connections/tree";
import { cellKey, gridFigures, servicesToSearch, SERVICE_COLUMNS, SERVICE_LABEL, signInEnded, type Cell, type Service } from "../discovery/grid";
import { chooseWorkgroup, clusterName, filterItems, firstScript, grouped, newestUsed, pickerCountLine, PICKER_LIMIT, plural, readResults, sortItems, type DsqlCluster, type PickerItem } from "../discovery/results";
import { OnboardingFinisher, SearchRun, type SearchRunState } from "../discovery/searchRun";
import { AwsLoginPanel } from "../identity/AwsLoginPanel";
import { MfaCodePanel } from "../identity/MfaCodePanel";
import { SsoDeviceLoginPanel } from "../identity/SsoDeviceLoginPanel";
import { ENDS_SOON_MS, isLocalEndpoint, remainingTimeText, timeLeftUntil, useNow } from "../identity/display";
import { useAwsProfiles } from "../identity/useAwsProfiles";
import { useIpc } from "../lib/ipc/IpcProvider";
import { checkProfileSignIn, needsSignIn, ONBOARDING_SCOPE, profileAuthKind, profilesSharingSession, type SignInCheck } from "./checkProfileSignIn";
import { onboardingStartTime } from "./entry";
import { Code, PrimaryButton, SecondaryButton, StepFooter, useOnboardingPanel, useSkip } from "./OnboardingFrame";
import { DATABASE_INFO, stepUrl, type Choices, type Database } from "./steps";
import { writeOnboardingState } from "./storage";
import { SsoInlineSignIn } from "./SsoInlineSignIn";
import { useSignInRecheck } from "./useSignInRecheck";
import { connectedAmong, setCardConnection, type CardConnection } from "./clusterCard";
import { DsqlClusterCard, type CardConnected } from "./DsqlClusterCard";

const FOLD_MS = 1_100;

function CellView({ cell, service }: { cell: Cell; service: Service }) {
  switch (cell.status) {
    case "queued":
      return <span aria-label="Waiting" className="inline-block h-1 w-4 rounded bg-slate-300" />;
    case "running":
      return (
        <span aria-label="Searching">
          ◌{service === "dynamodb" && cell.count > 0 ? ` ${grouped(cell.count)}` : ""}
        </span>
      );
    case "done":
      return <span className={cell.count === 0 ? "text-slate-400" : ""}>{grouped(cell.count)}</span>;
    case "denied":
      return <span className="text-amber-700">No access</span>;
    case "unavailable":
      return <span title={`${SERVICE_LABEL[service]} is not available in this Region`}>—</span>;
    case "failed":
      return <span className="text-red-600">Failed</span>;
  }
}

function ItemPicker<T extends PickerItem>({
  items,
  label,
  noun,
  placeholder,
  value,
  onChange,
}: {
  items: T[];
  label: string;
  noun: readonly [string, string];
  placeholder: string;
  value: string | null;
  onChange: (key: string) => void;
}) {
  const [query, setQuery] = useState("");
  const [showAll, setShowAll] = useState(false);
  const sorted = useMemo(() => sortItems(items), [items]);
  const matches = useMemo(() => filterItems(sorted, query), [sorted, query]);
  const cut = !showAll && matches.length > PICKER_LIMIT;
  const shown = cut ? matches.slice(0, PICKER_LIMIT) : matches;
  return (
    <div className="mt-3">
      <div className="flex items-center gap-2">
        <input
          aria-label={label}
          placeholder={placeholder}
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setShowAll(false);
          }}
          className="w-80 rounded border border-slate-300 px-2 py-1 text-sm dark:border-neutral-700 dark:bg-neutral-900"
        />
        {query && (
          <button type="button" aria-label="Clear search" onClick={() => setQuery("")}>
            ×
          </button>
        )}
      </div>
      <p className="mt-1 text-xs text-slate-500" data-testid="picker-count">
        {pickerCountLine(items.length, matches.length, noun, query, cut)}
      </p>
      {matches.length === 0 ? (
        <p className="mt-2 text-sm">Nothing matches. Try part of a name or a Region.</p>
      ) : (
        <div role="radiogroup" aria-label={label} className="mt-2">
          {shown.map((item) => (
            <label key={item.key} className="flex h-9 items-center gap-2 text-sm">
              <input type="radio" name={label} checked={value === item.key} onChange={() => onChange(item.key)} />
              <span>{item.name}</span>
              <span className="font-mono text-xs text-slate-500">{item.region}</span>
            </label>
          ))}
        </div>
      )}
      {cut && (
        <button type="button" className="mt-1 text-sm underline" onClick={() => setShowAll(true)}>
          Show all {grouped(matches.length)}
        </button>
      )}
    </div>
  );
}

function EmptyCard({ what, regions, hint, permission, action }: { what: string; regions: number; hint?: string; permission: ReactNode; action?: ReactNode }) {
  return (
    <div className="mt-3 rounded border border-slate-300 p-4 text-sm dark:border-neutral-700">
      <h3 className="font-semibold">
        No {what} in {regions === 1 ? "this Region" : `these ${regions} Regions`}
      </h3>
      {hint && <p className="mt-1">{hint}</p>}
      <p className="mt-1">{permission}</p>
      {action}
    </div>
  );
}

export function DiscoveryStep({ choices }: { choices: Choices }) {
  const navigate = useNavigate();
  const ipc = useIpc();
  const panel = useOnboardingPanel();
  const leave = useSkip();
  const { newTableTab } = useTabConstructors();
  const { addTab, updateAthenaTabSettings } = useTabs();
  const dsqlOpen = useDsqlOpenActions();
  const dialog = useConnectionDialog();
  const known = useAppStateSelector((s) => s.profiles);
  const savedConnections = useAppStateSelector((s) => s.dsqlConnections);
  const { profiles } = useAwsProfiles();
  const profileName = choices.profile!;
  const db = choices.db!;
  const endpoint = known.find((p) => p.name === profileName)?.endpointUrl;
  const local = isLocalEndpoint(typeof endpoint === "string" ? endpoint : null);
  const plan = useMemo(() => servicesToSearch(local, choices.regions), [local, choices.regions]);
  const planKey = `${profileName}\u0000${plan.regions.join(",")}\u0000${plan.services.join(",")}`;
  const awsProfile = profiles.find((p) => p.name === profileName);
  const authKind = awsProfile ? profileAuthKind(awsProfile) : local ? "local" : "access";
  const session = awsProfile?.sso_session_name || profileName;

  const [runState, setRunState] = useState<SearchRunState | null>(null);
  const [scan, setScan] = useState(0);
  const [folded, setFolded] = useState(false);
  const [details, setDetails] = useState(false);
  const [picks, setPicks] = useState<{ dynamodb: string | null; athena: string | null }>({ dynamodb: null, athena: null });
  const [workgroupPicks, setWorkgroupPicks] = useState<Record<string, string>>({});
  const [opening, setOpening] = useState(false);
  const [cards, setCards] = useState<CardConnection<CardConnected>[]>([]);
  const [check, setCheck] = useState<SignInCheck | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const finisher = useRef(new OnboardingFinisher());
  const now = useNow(1_000);
  const runRef = useRef<SearchRun | null>(null);
  const checking = useRef(false);

  const recheck = (then?: (result: SignInCheck) => void) => {
    if (checking.current) return;
    checking.current = true;
    void checkProfileSignIn(ipc, profileName, authKind).then((result) => {
      checking.current = false;
      setCheck(result);
      then?.(result);
    });
  };

  // The credential check when the step opens.
  useEffect(() => {
    recheck();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [profileName, authKind]);
  // ...and again when it is due, while the step is open.
  useSignInRecheck(authKind, check, () => recheck());

  // One run per profile, region list and services, and per "Scan again".
  useEffect(() => {
    const run = new SearchRun(
      {
        run: (request, onEvent) => {
          const channel = ipc.createChannel();
          channel.onmessage = onEvent;
          return ipc.invoke("run_discovery", { request, onEvent: channel });
        },
        cancel: (runId) => ipc.invoke("cancel_discovery_run", { runId }),
        track: trackEvent,
        note: panel.addNote,
        onChange: (state) => {
          if (runRef.current === run) setRunState(state);
        },
      },
      { profileName, regions: plan.regions, services: plan.services },
    );
    runRef.current = run;
    setRunState(run.state);
    setFolded(false);
    setDetails(false);
    panel.openLogs();
    panel.setWork({ kind: "search" });
    void run.start();
    return () => {
      run.abandon();
      if (runRef.current === run) runRef.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [planKey, scan, ipc]);

  const grid = runState?.grid ?? null;
  const figures = grid ? gridFigures(grid) : null;
  const everyFinal = figures !== null && figures.done === figures.checks;
  const searching = !everyFinal || runState?.summary === null;
  const failure = runState?.failure ?? null;
  const results = useMemo(() => (runState?.results && everyFinal ? readResults(runState.results) : null), [runState?.results, everyFinal]);
  const endedDuringSearch = grid !== null && everyFinal && signInEnded(grid);

  useEffect(() => {
    panel.setDiscoveryView({ searching, tab: choices.tab });
    if (!searching) panel.setWork(null);
  }, [searching, choices.tab, panel]);

  useEffect(() => {
    if (!everyFinal) return;
    const timer = setTimeout(() => setFolded(true), FOLD_MS);
    return () => clearTimeout(timer);
  }, [everyFinal, runState?.runId]);

  // The sign-in ended during the search: check the profile again.
  useEffect(() => {
    if (endedDuringSearch) recheck();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [endedDuringSearch]);

  const expired = check !== null && needsSignIn(authKind, check.problem);
  const leftMs = check?.expiresAt ? timeLeftUntil(check.expiresAt, now) : null;
  const endsSoon = !expired && leftMs !== null && leftMs <= ENDS_SOON_MS;

  // This profile's saved connection for a cluster, the one used last.
  const entries = useMemo(() => connectionEntries(savedConnections), [savedConnections]);
  const savedFor = (cluster: DsqlCluster): DsqlConnectionEntry | null =>
    newestUsed(entries.filter((c) => c.clusterArn === cluster.arn && c.profileName === profileName));

  const searched: Database[] = plan.services;
  const openTab: Database = choices.tab && searched.includes(choices.tab) ? choices.tab : db;
  const setOpenTab = (tab: Database) => navigate(stepUrl("discovery", { ...choices, tab }), { replace: true });

  const finish = (opened: "dynamodb" | "athena" | "dsql" | "none", open: () => void) =>
    finisher.current.finish(() => {
      writeOnboardingState({ autoOpen: false, lastDatabase: db });
      trackEvent("onboarding_finished", { database: db, opened, seconds: Math.round((Date.now() - onboardingStartTime()) / 1000) });
      open();
    });

  const dynamoItems = useMemo(() => (results?.dynamodbTables ?? []).map((t) => ({ ...t, key: t.arn })), [results]);
  const athenaItems = useMemo(
    () => (results?.athenaTables ?? []).map((t) => ({ ...t, key: t.id, name: `${t.databaseName}.${t.name}` })),
    [results],
  );
  const pickedDynamo = dynamoItems.find((t) => t.key === picks.dynamodb) ?? null;
  const pickedAthena = athenaItems.find((t) => t.key === picks.athena) ?? null;
  const athenaRegion = pickedAthena?.region ?? athenaItems[0]?.region ?? null;
  const workgroupChoice = results && athenaRegion ? chooseWorkgroup(results.athenaWorkgroups, athenaRegion, workgroupPicks[athenaRegion] ?? null) : null;
  const clusters = results?.dsqlClusters ?? [];
  const { connectedCount, firstConnected: firstCard } = connectedAmong(
    cards,
    clusters.map((c) => c.id),
  );
  const firstConnected = firstCard ? { cluster: clusters.find((c) => c.id === firstCard.clusterId)!, connection: firstCard.connection.connection } : null;

  const openConsole = (cluster: DsqlCluster, connection: DsqlConnection) => {
    const stillMine = finisher.current.begin();
    setOpening(true);
    const role = connection.role ?? "admin";
    void ipc
      .invoke("load_dsql_catalog", { request: { connectionId: connection.id, refresh: false } })
      .then(
        (catalog) => {
          const tables = (catalog as { tables?: unknown }).tables;
          return Array.isArray(tables) ? (tables as Array<{ schema: string; name: string; kind: string }>) : null;
        },
        () => null,
      )
      .then((relations) => {
        if (!stillMine()) return;
        setOpening(false);
        const script = firstScript(clusterName(cluster), cluster.region || null, role, relations);
        finish("dsql", () => dsqlOpen.openConnection(connection, script));
      });
  };

  const skipToWorkspace = () => finish("none", () => leave(null));

  const openDynamo = () => pickedDynamo && finish("dynamodb", () => newTableTab({ name: pickedDynamo.name, arn: pickedDynamo.arn, region: pickedDynamo.region, profile: pickedDynamo.profile || profileName }));
  const openAthena = () => {
    if (!pickedAthena) return;
    const original = results!.athenaTables.find((t) => t.id === pickedAthena.key)!;
    finish("athena", () => {
      const tab = newAthenaTab({ id: original.id, name: original.name, profile: original.profile || profileName, region: original.region, catalogName: original.catalogName, databaseName: original.databaseName, accountId: original.accountId });
      addTab(tab);
      const picked = athenaRegion ? workgroupPicks[athenaRegion] : undefined;
      if (picked) updateAthenaTabSettings(tab.id, picked, null);
    });
  };

  // ---- Footer --------------------------------------------------------------------
  let status: ReactNode = null;
  let main: ReactNode = null;
  const left = figures ? figures.checks - figures.done : 0;
  if (searching && !failure) {
    status = left > 0 ? `${left} ${left === 1 ? "check" : "checks"} to go` : openTab === "dsql" ? "Opening your clusters" : "Opening your tables";
    main = <PrimaryButton disabled>{openTab === "dsql" ? "Open SQL console" : "Open table"}</PrimaryButton>;
  } else if (failure) {
    status = null;
  } else if (expired) {
    status =
      openTab === "dsql" ? `${connectedCount} of ${clusters.length} connected · sign in to ${session} to carry on` : `Sign in to ${session} to carry on`;
  } else if (openTab === "dsql") {
    if (clusters.length > 0) {
      status = (
        <>
          {connectedCount} of {clusters.length} connected
          {firstConnected && (
            <>
              {" "}
              · opens <span className="font-mono">{clusterName(firstConnected.cluster)}</span> in {firstConnected.cluster.region}
            </>
          )}
        </>
      );
      main = (
        <PrimaryButton disabled={!firstConnected || opening} onClick={() => firstConnected && openConsole(firstConnected.cluster, firstConnected.connection)}>
          {opening ? "◌ " : ""}Open SQL console
        </PrimaryButton>
      );
    }
  } else if (openTab === "dynamodb" ? dynamoItems.length > 0 : athenaItems.length > 0) {
    const item = openTab === "dynamodb" ? pickedDynamo : pickedAthena;
    status = item ? (
      <>
        <span className="font-mono">{item.name}</span> · {item.region}
        {openTab === "athena" && workgroupChoice?.chosen ? ` · ${workgroupChoice.chosen.name} workgroup` : ""}
      </>
    ) : (
      "Pick one to open"
    );
    main = (
      <PrimaryButton disabled={!item} onClick={openTab === "dynamodb" ? openDynamo : openAthena}>
        {item ? `Open ${openTab === "dynamodb" ? item.name : pickedAthena!.name}` : "Open table"}
      </PrimaryButton>
    );
  }

  // Until the run's answer brings its duration, the step's own clock.
  const shownSeconds = runState?.summary?.seconds ?? runRef.current?.elapsedSeconds() ?? 0;
  const totalsLine =
    figures && grid
      ? `${grid.services.map((s) => `${SERVICE_COLUMNS.find((c) => c.service === s)!.label} ${grouped(figures.totals[s])}`).join(" · ")} · ${plural(figures.regions, "Region", "Regions")} · ${shownSeconds} s`
      : "";
  const heading = failure ? "The search stopped" : "Discovery finished";

  const detail = endedDuringSearch
    ? "Part of the search failed when the sign-in ended. Corvabel searches again after you sign in."
    : results && openTab === "dsql" && clusters.length > 0
      ? `Corvabel can't test or open clusters until you sign in again. The settings for ${clusters.length === 1 ? "your cluster" : `all ${clusters.length} clusters`} are kept, and Corvabel picks up where you left off.`
      : results
        ? "Corvabel can't open tables until you sign in again. What the search found is kept."
        : "Corvabel can't open anything until you sign in again.";

  // On the clusters tab the sign-in says that nothing set up is lost.
  const keptNote =
    expired && results && openTab === "dsql" && clusters.length > 0
      ? clusters.length === 1
        ? "Your cluster keeps its settings."
        : `Your ${clusters.length} clusters keep their settings.`
      : null;
  const signInPanel =
    authKind === "sso" && expired ? (
      <SsoInlineSignIn
        profileName={profileName}
        sessionName={awsProfile?.sso_session_name || null}
        expired={check?.problem === "expired"}
        sharedProfiles={profilesSharingSession(profiles, awsProfile)}
        extraNote={keptNote}
        onSignedIn={() => afterSignIn()}
        onCancel={() => setSigningIn(false)}
      />
    ) : authKind === "sso" ? (
      <SsoDeviceLoginPanel profileName={profileName} tabId={ONBOARDING_SCOPE.tabId} renew={!expired} onSignedIn={() => afterSignIn()} onCancel={() => setSigningIn(false)} />
    ) : authKind === "mfa" ? (
      <MfaCodePanel profileName={profileName} tabId={ONBOARDING_SCOPE.tabId} mfaSerial={check?.mfaSerial} variant={expired ? "compact" : "renew"} completeMfaLogin={(name, code, tabId) => ipc.invoke("complete_mfa_login", { profileName: name, tokenCode: code, ...(tabId ? { tabId } : {}) })} onSignedIn={() => afterSignIn()} />
    ) : (
      <AwsLoginPanel profileName={profileName} tabId={ONBOARDING_SCOPE.tabId} renew={!expired} autoStart onSignedIn={() => afterSignIn()} onCancel={() => setSigningIn(false)} onFailed={() => setSigningIn(false)} />
    );

  function afterSignIn() {
    setSigningIn(false);
    panel.setWork(null);
    const ended = endedDuringSearch;
    checking.current = false;
    recheck((result) => {
      if (result.problem === null && ended) setScan((n) => n + 1);
    });
  }

  return (
    <>
      <main className="min-h-0 flex-1 overflow-auto p-8">
        {grid && figures && (
          <section aria-label="Discovery progress view">
            {!everyFinal || !folded ? (
              <>
                <h1 className="text-2xl font-semibold">{everyFinal ? heading : "Finding your databases"}</h1>
                <p className="mt-1 text-sm" data-testid="discovery-line">
                  {everyFinal ? totalsLine : `${figures.done} of ${figures.checks} checks done · ${runRef.current?.elapsedSeconds() ?? 0} s`}
                </p>
                {!everyFinal && <progress aria-label="Discovery progress" max={100} value={figures.checks === 0 ? 0 : (figures.done / figures.checks) * 100} className="mt-2 w-full" />}
              </>
            ) : (
              <div className="flex items-center gap-3 text-sm" data-testid="discovery-summary">
                <span aria-hidden>{failure ? "⚠" : "✓"}</span>
                <span className="font-semibold">{heading}</span>
                <span>
                  {plural(figures.regions, "Region", "Regions")} · {shownSeconds} s
                </span>
                {figures.refused > 0 && <span>{figures.refused} refused</span>}
                {figures.failed > 0 && <span>{figures.failed} failed</span>}
                {!failure && !expired && (
                  <button type="button" className="underline" onClick={() => setScan((n) => n + 1)}>
                    Scan again
                  </button>
                )}
                <button type="button" className="underline" onClick={() => setDetails((d) => !d)}>
                  {details ? "Hide details" : "Show details"}
                </button>
              </div>
            )}
            {(!everyFinal || details || !folded) && (
              <table className="mt-3 text-sm">
                <caption className="text-left text-xs text-slate-500">Found so far, by Region and database</caption>
                <thead>
                  <tr>
                    <th className="pr-6 text-left">Region</th>
                    {grid.services.map((s) => (
                      <th key={s} className="pr-6 text-left">
                        {SERVICE_COLUMNS.find((c) => c.service === s)!.heading}
                      </th>
                    ))}
                  </tr>
                </thead>
                <tbody>
                  {grid.regions.map((region) => {
                    const running = grid.services.some((s) => grid.cells[cellKey(region, s)]!.status === "running");
                    return (
                      <tr key={region} data-testid={`discovery-row-${region}`}>
                        <td className={`pr-6 font-mono ${running ? "font-semibold" : ""}`}>{region}</td>
                        {grid.services.map((s) => (
                          <td key={s} className="pr-6" data-testid={`cell-${region}-${s}`}>
                            <CellView cell={grid.cells[cellKey(region, s)]!} service={s} />
                          </td>
                        ))}
                      </tr>
                    );
                  })}
                  <tr className="font-semibold">
                    <td className="pr-6">{everyFinal ? "Total" : "Total so far"}</td>
                    {grid.services.map((s) => (
                      <td key={s} className="pr-6">
                        {grouped(figures.totals[s])}
                      </td>
                    ))}
                  </tr>
                </tbody>
              </table>
            )}
          </section>
        )}

        {(expired || endsSoon) && (
          <div role="alert" className="mt-4 rounded border border-amber-400 bg-amber-50 p-3 text-sm dark:bg-amber-950">
            <p className="font-semibold">
              {expired ? `Your ${session} sign-in has expired` : `Your ${session} sign-in ends in ${remainingTimeText(leftMs ?? 0)}`}
            </p>
            {expired && <p>{detail}</p>}
            {!signingIn ? (
              <SecondaryButton
                onClick={() => {
                  setSigningIn(true);
                  panel.setWork({ kind: "signIn", session });
                  panel.openLogs();
                }}
              >
                {expired ? `Sign in to ${session}` : "Renew"}
              </SecondaryButton>
            ) : (
              <>
                {keptNote && authKind !== "sso" && <p>{keptNote}</p>}
                {signInPanel}
              </>
            )}
          </div>
        )}

        {failure && (
          <div className="mt-4 rounded border border-red-300 p-3 text-sm">
            <p className="font-semibold">Corvabel couldn't finish the search</p>
            <p>{failure}</p>
            {!expired && (
              <SecondaryButton onClick={() => setScan((n) => n + 1)}>Scan again</SecondaryButton>
            )}
          </div>
        )}

        {results && (
          <section className="mt-6">
            <div role="tablist" className="flex gap-3">
              {searched.map((service) => {
                const n = service === "dynamodb" ? results.dynamodbTables.length : service === "dsql" ? results.dsqlClusters.length : results.athenaDatabases.length;
                const unit = service === "dynamodb" ? ["table", "tables"] : service === "dsql" ? ["cluster", "clusters"] : ["database", "databases"];
                return (
                  <button
                    key={service}
                    type="button"
                    role="tab"
                    aria-selected={openTab === service}
                    onClick={() => setOpenTab(service)}
                    className={`rounded border px-3 py-2 text-left text-sm ${openTab === service ? "border-sky-600" : "border-slate-300 dark:border-neutral-700"}`}
                  >
                    <span className="block font-semibold">{DATABASE_INFO[service].shortName}</span>
                    <span>{plural(n, unit[0]!, unit[1]!)}</span>
                  </button>
                );
              })}
            </div>
            <div role="tabpanel" hidden={openTab !== "dynamodb"}>
              {dynamoItems.length === 0 ? (
                <EmptyCard
                  what="DynamoDB tables"
                  regions={plan.regions.length}
                  permission={
                    <>
                      To find tables, the profile’s role needs <Code>dynamodb:ListTables</Code> and <Code>dynamodb:DescribeTable</Code> in each Region.
                    </>
                  }
                />
              ) : (
                <ItemPicker
                  items={dynamoItems}
                  label="DynamoDB tables"
                  noun={["table", "tables"]}
                  placeholder={`Search ${plural(dynamoItems.length, "table", "tables")}`}
                  value={picks.dynamodb}
                  onChange={(key) => setPicks((p) => ({ ...p, dynamodb: key }))}
                />
              )}
            </div>
            {searched.includes("athena") && (
              <div role="tabpanel" hidden={openTab !== "athena"}>
                {athenaItems.length === 0 ? (
                  <EmptyCard
                    what="Athena tables"
                    regions={plan.regions.length}
                    permission={
                      <>
                        To find databases and tables, the profile’s role needs <Code>athena:ListDataCatalogs</Code>, <Code>athena:ListDatabases</Code> and{" "}
                        <Code>athena:ListTableMetadata</Code>.
                      </>
                    }
                  />
                ) : (
                  <>
                    {workgroupChoice && athenaRegion && (
                      <div className="mt-3 rounded border border-slate-200 p-3 text-sm dark:border-neutral-800" aria-label="Athena workgroup">
                        <p className="font-semibold">{workgroupChoice.title}</p>
                        {workgroupChoice.text.map((line) => (
                          <p key={line}>{line}</p>
                        ))}
                        {workgroupChoice.ordered.length > 1 && (
                          <WorkgroupMenu
                            names={workgroupChoice.ordered.map((w) => w.name)}
                            chosen={workgroupChoice.chosen?.name ?? null}
                            onChoose={(name) => setWorkgroupPicks((w) => ({ ...w, [athenaRegion]: name }))}
                          />
                        )}
                      </div>
                    )}
                    <ItemPicker
                      items={athenaItems}
                      label="Athena tables"
                      noun={["table", "tables"]}
                      placeholder={`Search ${plural(results.athenaDatabases.length, "database", "databases")} and their tables`}
                      value={picks.athena}
                      onChange={(key) => setPicks((p) => ({ ...p, athena: key }))}
                    />
                  </>
                )}
              </div>
            )}
            {searched.includes("dsql") && (
              <div role="tabpanel" hidden={openTab !== "dsql"}>
                {clusters.length === 0 ? (
                  <EmptyCard
                    what="Aurora DSQL clusters"
                    regions={plan.regions.length}
                    hint="If a cluster is in another Region, go back and add that Region, or add the cluster by its ARN."
                    permission={
                      <>
                        To find clusters, the profile’s role needs <Code>dsql:ListClusters</Code> and <Code>dsql:GetCluster</Code>.
                      </>
                    }
                    action={
                      <button type="button" className="mt-2 underline" onClick={() => dialog.open({ mode: "addByArn", profileName })}>
                        Add a cluster by ARN
                      </button>
                    }
                  />
                ) : (
                  <div className="mt-3">
                    <h2 className="font-semibold">Connect your clusters</h2>
                    <p className="text-sm">
                      Corvabel connects as <Code>admin</Code> where the profile allows it. Open any connected cluster to start querying. Clusters you skip stay in the sidebar with a Connect button.
                    </p>
                    {clusters.map((cluster) => (
                      <DsqlClusterCard
                        key={cluster.arn || cluster.id}
                        cluster={cluster}
                        profileName={profileName}
                        saved={savedFor(cluster)}
                        connected={cards.find((p) => p.clusterId === cluster.id)?.connection ?? null}
                        expired={expired}
                        onConnected={(value) => setCards((list) => setCardConnection(list, cluster.id, value))}
                        onOpen={(connection) => openConsole(cluster, connection)}
                        recheckSignIn={() => recheck()}
                      />
                    ))}
                  </div>
                )}
              </div>
            )}
          </section>
        )}
      </main>
      <StepFooter
        step="discovery"
        choices={choices}
        status={status}
        secondary={results ? <SecondaryButton onClick={skipToWorkspace}>Skip to the workspace</SecondaryButton> : undefined}
        main={main}
      />
    </>
  );
}

// "Change": every workgroup of the region, best first, as radio items.
function WorkgroupMenu({ names, chosen, onChoose }: { names: string[]; chosen: string | null; onChoose: (name: string) => void }) {
  const [open, setOpen] = useState(false);
  const menu = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (open) (menu.current?.querySelector('[aria-checked="true"]') as HTMLElement | null ?? menu.current?.querySelector("button"))?.focus();
  }, [open]);
  const move = (event: React.KeyboardEvent) => {
    const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (event.key === "Escape") setOpen(false);
    else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      items[(at + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
    }
  };
  return (
    <div className="relative mt-1 inline-block">
      <button type="button" aria-haspopup="menu" aria-expanded={open} className="underline" onClick={() => setOpen((o) => !o)}>
        Change
      </button>
      {open && (
        <div ref={menu} role="menu" aria-label="Athena workgroup" onKeyDown={move} className="absolute left-0 z-20 mt-1 w-56 rounded border bg-white p-1 shadow dark:bg-neutral-900">
          {names.map((name) => (
            <button
              key={name}
              type="button"
              role="menuitemradio"
              aria-checked={name === chosen}
              className="flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-slate-100 dark:hover:bg-neutral-800"
              onClick={() => {
                onChoose(name);
                setOpen(false);
              }}
            >
              <span aria-hidden className="w-3">{name === chosen ? "✓" : ""}</span>
              {name}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
