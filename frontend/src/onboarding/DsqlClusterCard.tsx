// One discovered DSQL cluster on the discovery step: it tests its connection
// by itself once, saves it after a passing test, and offers an editor (role,
// route, TLS) on the connection dialog's own form hook.
import { useEffect, useMemo, useRef, useState } from "react";

import { trackEvent } from "../lib/analytics/client";
import type { DsqlConnection } from "../dsql/connections";
import { dsqlCommands } from "../dsql/commands";
import { clusterOf, DSQL_PORT, parseClusterArn, serviceHost } from "../dsql/connections/arn";
import { publicEndpoint, roleSuggestions, statusLine, TLS_REQUIRE_WARNING, type DsqlRoute, type TestState } from "../dsql/connections/form";
import type { DsqlConnectionEntry } from "../dsql/connections/tree";
import { useConnectionForm, type SaveAnswer } from "../dsql/connections/useConnectionForm";
import { clusterName, type DsqlCluster } from "../discovery/results";
import { commandErrorMessage } from "../lib/ipc/errors";
import { useIpc } from "../lib/ipc/IpcProvider";
import { autoStart, cardPill, editorStatus, failedStageOf, grantStatement, isStale, retestAfterSignIn, testEnd } from "./clusterCard";
import { useOnboardingPanel } from "./OnboardingFrame";

export interface CardConnected {
  connection: DsqlConnection;
  elapsedMs: number | null;
}

const ROUTES: Array<[DsqlRoute, string]> = [
  ["public", "Public endpoint"],
  ["privateLinkPrivateDns", "PrivateLink · private DNS"],
  ["privateLinkNoPrivateDns", "PrivateLink · VPC endpoint"],
];

const input = "w-full rounded border border-slate-300 bg-transparent px-2 py-1 text-sm dark:border-neutral-700";

export function clusterLocation(cluster: DsqlCluster): string {
  if (cluster.status === null) return cluster.region;
  const raw = cluster.raw;
  const peers = Array.isArray(raw.peerRegions) ? (raw.peerRegions as unknown[]).filter((p): p is string => typeof p === "string") : [];
  if (peers.length === 0) return `${cluster.region} · Single Region`;
  return `${cluster.region} · Multi-Region, ${peers.length === 1 ? "peer" : "peers"} in ${peers.join(", ")}`;
}

const asConnection = (entry: DsqlConnectionEntry): DsqlConnection => ({ ...entry, role: entry.role });

export function DsqlClusterCard({
  cluster,
  profileName,
  saved,
  connected,
  expired,
  onConnected,
  onOpen,
  recheckSignIn,
}: {
  cluster: DsqlCluster;
  profileName: string;
  // This profile's saved connection for the cluster with the latest use, if any.
  saved: DsqlConnectionEntry | null;
  connected: CardConnected | null;
  expired: boolean;
  onConnected: (connected: CardConnected) => void;
  onOpen: (connection: DsqlConnection) => void;
  recheckSignIn: () => void;
}) {
  const ipc = useIpc();
  const commands = useMemo(() => dsqlCommands(ipc), [ipc]);
  const panel = useOnboardingPanel();
  const name = clusterName(cluster);
  const form = useConnectionForm(
    { editing: saved, profileName, clusterArn: cluster.arn, role: "admin" },
    { tabId: "onboarding", flowId: `onboarding-dsql-test:${cluster.id}`, onTestStart: panel.openLogs },
  );
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const decided = useRef(false);
  const handled = useRef<TestState | null>(null);
  const wasExpired = useRef(expired);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Once per card, as soon as the cluster's network settings are known.
  useEffect(() => {
    const start = autoStart({ decided: decided.current, networkLoaded: form.networkLoaded, hasSaved: saved !== null, expired, status: cluster.status });
    if (start === null) return;
    decided.current = true;
    if (start === "connected" && saved) onConnected({ connection: asConnection(saved), elapsedMs: null });
    else if (start === "test") void form.runTest();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [form.networkLoaded]);

  const save = async (test: Extract<TestState, { phase: "done" }>) => {
    const { profileName: profile, clusterArn, role, network } = test.request;
    setSaving(true);
    setSaveError(null);
    try {
      if (!form.clusters.some((c) => c.arn === clusterArn && c.profile === profile))
        await commands.addClusterManual({ profileName: profile, clusterArn, tabId: "onboarding" });
      const request = { profileName: profile, clusterArn, role, network };
      let answer = (await commands.saveConnection({ ...request, id: null, titleColour: "neutral" })) as SaveAnswer;
      if (answer.outcome === "existing")
        answer = (await commands.saveConnection({ ...request, id: answer.connection.id, titleColour: answer.connection.titleColour ?? "neutral" })) as SaveAnswer;
      if (!mounted.current) return;
      onConnected({ connection: asConnection(answer.connection), elapsedMs: test.elapsedMs });
    } catch (error) {
      if (!mounted.current) return;
      setSaveError(commandErrorMessage(error));
      setEditing(true);
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  // A test that has just ended: its event and note, then save it or open the editor.
  useEffect(() => {
    const test = form.test;
    if (handled.current === test) return;
    const end = testEnd(test, { role: form.role.trim(), route: form.network.route }, { name, region: cluster.region, fingerprint: form.fingerprint });
    if (!end) return;
    handled.current = test;
    trackEvent("onboarding_dsql_test_finished", end.event);
    panel.addNote("TEST", end.note);
    if (end.recheckSignIn) recheckSignIn();
    if (end.action === "edit") setEditing(true);
    if (end.action === "save" && test.phase === "done") void save(test);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [form.test]);

  useEffect(() => {
    if (retestAfterSignIn(wasExpired.current, expired, failedStageOf(form.test))) void form.runTest();
    wasExpired.current = expired;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [expired]);

  const test = form.test;
  const running = test.phase === "running";
  const lastFailed = (test.phase === "done" && !test.result.passed) || test.phase === "error";
  const pill = cardPill({
    connected: connected !== null,
    elapsedMs: connected?.elapsedMs ?? null,
    busy: running || saving,
    testFailed: lastFailed,
    saveFailed: saveError !== null,
    networkFailed: form.networkLoadFailed,
    status: cluster.status,
  });
  const role = form.role.trim();
  const formStatus = statusLine({ saving: form.saving, message: form.message, test, role: form.role, fingerprint: form.fingerprint });
  const status = editorStatus({
    test,
    fingerprint: form.fingerprint,
    role: form.role,
    connected: connected ? { elapsedMs: connected.elapsedMs, role: connected.connection.role ?? role } : null,
    saving,
    saveError,
    formStatus: formStatus.title,
  });
  const failedStage = test.phase === "done" && !isStale(test, form.fingerprint) ? test.stages.find((s) => s.status === "failed") : undefined;
  const guidance = failedStage?.guidance ?? null;
  const grant = grantStatement(guidance);

  const arn = parseClusterArn(cluster.arn);
  const record = arn ? clusterOf(form.clusters, cluster.arn, profileName) : null;
  const { network } = form;
  const host =
    !arn
      ? ""
      : network.route === "public"
        ? publicEndpoint(arn, record, test, form.fingerprint).host
        : network.route === "privateLinkPrivateDns"
          ? network.clusterVpcEndpoint || (network.endpointServiceName.trim() ? serviceHost(arn, network.endpointServiceName) : "")
          : network.vpcEndpointHost.trim();
  const hostText = host ? `${host}${DSQL_PORT}` : form.resolving ? "Looking up the endpoint service…" : "—";
  const region = arn?.region ?? cluster.region;
  const roleOptions = roleSuggestions(form.savedRoles);
  const listId = `onboarding-roles-${cluster.id}`;

  const copyGrant = () => {
    if (!grant) return;
    void navigator.clipboard?.writeText(grant).then(() => {
      setCopied(true);
      setTimeout(() => mounted.current && setCopied(false), 2_000);
    });
  };

  return (
    <article aria-label={`${name} in ${cluster.region}`} className="mt-2 rounded border border-slate-200 p-3 text-sm dark:border-neutral-800">
      <div className="flex items-center gap-3">
        <span aria-hidden>🗄</span>
        <div className="min-w-0">
          <span className="font-mono">{name}</span>
          <span className="block text-xs text-slate-500">{clusterLocation(cluster)}</span>
        </div>
        <span className={`rounded border px-1 text-xs ${role === "admin" ? "font-semibold" : ""}`}>{role || "no role"}</span>
        <span className="rounded-full bg-slate-100 px-2 text-xs dark:bg-neutral-800" data-testid="cluster-pill">
          {pill}
        </span>
        <span className="ml-auto flex gap-2">
          {form.networkLoadFailed ? (
            <button type="button" className="underline" onClick={form.retryNetwork}>
              Retry
            </button>
          ) : (
            <button type="button" className="underline" onClick={() => setEditing((e) => !e)}>
              {editing ? "Close" : "Edit"}
            </button>
          )}
          {connected && (
            <button
              type="button"
              className="underline"
              disabled={expired}
              aria-label={`Open ${name} in ${cluster.region}${expired ? " (sign in first)" : ""}`}
              onClick={() => onOpen(connected.connection)}
            >
              Open
            </button>
          )}
        </span>
      </div>
      {editing && (
        <div className="mt-3 flex flex-col gap-3" data-testid="cluster-editor">
          <label className="flex flex-col gap-1">
            Database role
            <input className={input} list={listId} value={form.role} placeholder="admin or a role name" onChange={(e) => form.setRole(e.target.value)} />
            <datalist id={listId}>
              {roleOptions.map((s) => (
                <option key={s.value} value={s.value}>
                  {s.description}
                </option>
              ))}
            </datalist>
          </label>
          <fieldset className="flex flex-col gap-1">
            <legend>Network route</legend>
            <div role="radiogroup" aria-label="Network route" className="flex flex-wrap gap-3">
              {ROUTES.map(([route, label]) => (
                <label key={route} className="flex items-center gap-1">
                  <input type="radio" name={`${listId}-route`} checked={network.route === route} onChange={() => form.pickRoute(route)} />
                  {label}
                </label>
              ))}
            </div>
            <code className="text-xs" data-testid="cluster-host">
              {hostText}
            </code>
            {network.route !== "public" && (
              <label className="flex flex-col gap-1">
                Endpoint service
                <input
                  className={`${input} font-mono`}
                  value={network.endpointServiceName}
                  placeholder={`com.amazonaws.${region}.dsql-xxxx`}
                  onChange={(e) => form.setNetwork({ endpointServiceName: e.target.value })}
                />
              </label>
            )}
            {network.route === "privateLinkNoPrivateDns" && (
              <label className="flex flex-col gap-1">
                VPC endpoint DNS name
                <input
                  className={`${input} font-mono`}
                  value={network.vpcEndpointHost}
                  placeholder="A VPC endpoint DNS name or an IP address"
                  onChange={(e) => form.setNetwork({ vpcEndpointHost: e.target.value })}
                />
              </label>
            )}
          </fieldset>
          <label className="flex flex-col gap-1">
            TLS
            <select className={input} value={network.tlsLevel} onChange={(e) => form.setNetwork({ tlsLevel: e.target.value as "verifyFull" | "require" })}>
              <option value="verifyFull">Verify certificate</option>
              <option value="require">Encrypt only</option>
            </select>
            {network.tlsLevel === "require" && (
              <span role="alert" className="text-xs text-amber-700">
                {TLS_REQUIRE_WARNING}
              </span>
            )}
          </label>
          <div className="flex items-center gap-3">
            <button
              type="button"
              className="rounded border border-slate-300 px-3 py-1 dark:border-neutral-700"
              disabled={expired || running || role === ""}
              onClick={() => void form.runTest()}
            >
              {running ? "Running…" : "Run test"}
            </button>
            <div role="status" data-testid="cluster-editor-status">
              <span>{status.title}</span>
              {status.detail && <span className="block text-xs text-slate-500">{status.detail}</span>}
            </div>
          </div>
          {guidance && (
            <div className="rounded border border-slate-200 p-2 text-xs dark:border-neutral-800">
              {grant ? (
                <>
                  <code className="block whitespace-pre-wrap">{grant}</code>
                  <button type="button" className="mt-1 underline" onClick={copyGrant}>
                    {copied ? "Copied" : "Copy for your admin"}
                  </button>
                </>
              ) : (
                <p>{guidance}</p>
              )}
            </div>
          )}
        </div>
      )}
    </article>
  );
}
