// The connection dialog's form: one hook, also used by the onboarding's DSQL
// step with its own flow and tab ids. Every command failure becomes a form
// message or stored state; answers after the dialog closed, or for settings
// no longer in the form, are dropped.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { useAppStateSelector } from "../../lib/state/AppStateProvider";
import type { DsqlProbeResult, DsqlProbeStage } from "../../lib/ipc/contract";
import { commandErrorMessage } from "../../lib/ipc/errors";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { dsqlCommands } from "../commands";
import { clusterRecords, parseClusterArn } from "./arn";
import {
  DEFAULT_NETWORK,
  failedResolution,
  failTest,
  finishTest,
  IDLE_TEST,
  networkPayload,
  probeFlowId,
  settingsFingerprint,
  shouldResolveOnRoute,
  startTest,
  validateForm,
  withResolution,
  withStage,
  withStoredNetwork,
  type DsqlClusterNetwork,
  type DsqlRoute,
  type FormMessage,
  type NetworkSettings,
  type PrivateLinkResolution,
  type TestState,
  type TitleColour,
} from "./form";
import { connectionEntries, type DsqlConnectionEntry } from "./tree";

export interface CaImport {
  sha256: string;
  certificateCount: number;
  subjects: string[];
}

export interface SaveAnswer {
  outcome: "created" | "updated" | "existing";
  connection: DsqlConnectionEntry;
  identityChanged: boolean;
}

export interface FormStart {
  editing: DsqlConnectionEntry | null;
  profileName?: string;
  clusterArn?: string;
  // The role a new form starts with (an edited connection keeps its own).
  role?: string;
}

export function useConnectionForm(start: FormStart, options: { tabId: string; flowId?: string; onTestStart?: () => void }) {
  const ipc = useIpc();
  const commands = useMemo(() => dsqlCommands(ipc), [ipc]);
  const clusters = clusterRecords(useAppStateSelector((s) => s.dsqlClusters));
  const [editingId, setEditingId] = useState<string | null>(start.editing?.id ?? null);
  const [profileName, setProfileNameRaw] = useState(start.editing?.profileName ?? start.profileName ?? "");
  const [clusterArn, setClusterArnRaw] = useState(start.editing?.clusterArn ?? start.clusterArn ?? "");
  const [role, setRole] = useState(start.editing?.role ?? start.role ?? "");
  const [titleColour, setTitleColour] = useState<TitleColour>((start.editing?.titleColour as TitleColour) ?? "neutral");
  const [network, setNetworkState] = useState<NetworkSettings>(DEFAULT_NETWORK);
  const [stored, setStored] = useState<DsqlClusterNetwork | null>(null);
  const [networkFailedFor, setNetworkFailedFor] = useState<string | null>(null);
  const [networkLoadedFor, setNetworkLoadedFor] = useState<string | null>(null);
  const [resolution, setResolution] = useState<PrivateLinkResolution | null>(null);
  const [resolving, setResolving] = useState(false);
  const [caImport, setCaImport] = useState<CaImport | null>(null);
  const [test, setTest] = useState<TestState>(IDLE_TEST);
  const [message, setMessage] = useState<FormMessage | null>(null);
  const [saving, setSaving] = useState(false);
  const [networkRetry, setNetworkRetry] = useState(0);
  const open = useRef(true);
  const resolveNumber = useRef(0);
  const testNumber = useRef(0);
  const latest = useRef({ profileName, clusterArn, network, resolution, resolving });
  latest.current = { profileName, clusterArn, network, resolution, resolving };

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  const fields = { profileName, clusterArn, role, network };
  const fingerprint = settingsFingerprint(fields);
  const trimmedArn = clusterArn.trim();
  const validArn = parseClusterArn(trimmedArn) ? trimmedArn : null;

  // Stored network settings, loaded whenever the valid ARN changes.
  useEffect(() => {
    setResolution(null);
    setNetworkFailedFor(null);
    if (!validArn) return;
    let live = true;
    (commands.getClusterNetwork({ clusterArn: validArn }) as Promise<DsqlClusterNetwork | null>).then(
      (answer) => {
        if (!live || !open.current || latest.current.clusterArn.trim() !== validArn) return;
        setStored(answer);
        setNetworkState((current) => withStoredNetwork(current, answer));
        setNetworkLoadedFor(validArn);
      },
      () => {
        if (!live || !open.current) return;
        setStored(null);
        setNetworkFailedFor(validArn);
      },
    );
    return () => {
      live = false;
    };
  }, [commands, validArn, networkRetry]);

  const setProfileName = (value: string) => setProfileNameRaw(value);
  // A known cluster's profile is taken while no profile is chosen.
  const setClusterArn = (value: string) => {
    setClusterArnRaw(value);
    const record = clusters.find((c) => c.arn === value.trim());
    if (record && !latest.current.profileName) setProfileNameRaw(record.profile);
  };

  const resolve = useCallback(async () => {
    const { profileName: profile, clusterArn: arnText } = latest.current;
    const arn = arnText.trim();
    if (!profile || !parseClusterArn(arn)) return;
    const number = ++resolveNumber.current;
    setResolving(true);
    try {
      const answer = (await commands.resolvePrivateLink({ profileName: profile, clusterArn: arn, tabId: options.tabId })) as PrivateLinkResolution;
      if (!open.current || number !== resolveNumber.current) return;
      setResolution(answer);
      setNetworkState((current) => withResolution(current, answer));
    } catch (error) {
      if (!open.current || number !== resolveNumber.current) return;
      setResolution(failedResolution(commandErrorMessage(error)));
    } finally {
      if (open.current && number === resolveNumber.current) setResolving(false);
    }
  }, [commands, options.tabId]);

  const setNetwork = (patch: Partial<NetworkSettings>) => setNetworkState((current) => ({ ...current, ...patch }));
  const pickRoute = (route: DsqlRoute) => {
    setNetwork({ route });
    const { resolution: held, resolving: busy } = latest.current;
    if (shouldResolveOnRoute(route, held, busy)) void resolve();
  };

  const importCa = async (path: string) => {
    try {
      const answer = (await commands.importCa({ path })) as CaImport;
      if (!open.current) return;
      setCaImport(answer);
      setNetwork({ customCaSha256: answer.sha256 });
    } catch (error) {
      if (!open.current) return;
      setMessage({ tone: "error", title: `Couldn't import the CA: ${commandErrorMessage(error)}`, fingerprint });
    }
  };

  const invalid = () => {
    const problem = validateForm(fields);
    if (problem) setMessage({ tone: "error", title: problem, fingerprint });
    return problem !== null;
  };

  const runTest = async () => {
    options.onTestStart?.();
    if (invalid()) return;
    setMessage(null);
    const number = ++testNumber.current;
    const started = Date.now();
    setTest(startTest(fingerprint, started));
    const request = {
      profileName,
      clusterArn: trimmedArn,
      role: role.trim(),
      network: networkPayload(trimmedArn, network),
      flowId: options.flowId ?? probeFlowId(),
      tabId: options.tabId,
    };
    const current = () => open.current && number === testNumber.current;
    try {
      const result = (await commands.testConnection(request, (stage) => {
        if (current()) setTest((state) => withStage(state, stage as DsqlProbeStage, Date.now()));
      })) as DsqlProbeResult;
      if (current()) setTest((state) => finishTest(state, request, result, Date.now()));
    } catch (error) {
      if (current()) setTest((state) => failTest(state, commandErrorMessage(error), Date.now()));
    }
  };

  // "Clear" in the log: earlier answers no longer count.
  const clearTest = () => {
    testNumber.current += 1;
    setTest(IDLE_TEST);
  };

  const save = async (): Promise<SaveAnswer | null> => {
    if (saving || invalid()) return null;
    setSaving(true);
    try {
      if (!clusters.some((c) => c.arn === trimmedArn && c.profile === profileName))
        await commands.addClusterManual({ profileName, clusterArn: trimmedArn, tabId: options.tabId });
      const answer = (await commands.saveConnection({
        id: editingId,
        profileName,
        clusterArn: trimmedArn,
        role: role.trim(),
        titleColour,
        network: networkPayload(trimmedArn, network),
      })) as SaveAnswer;
      return answer;
    } catch (error) {
      if (open.current) setMessage({ tone: "error", title: `Couldn't save: ${commandErrorMessage(error)}`, fingerprint });
      return null;
    } finally {
      if (open.current) setSaving(false);
    }
  };

  // "Save" found the same connection: stay open on it.
  const switchToExisting = (connection: DsqlConnectionEntry) => {
    setEditingId(connection.id);
    if (connection.titleColour) setTitleColour(connection.titleColour as TitleColour);
    setMessage({ tone: "info", title: "This connection already exists", fingerprint });
  };

  const savedRoles = connectionEntries(useAppStateSelector((s) => s.dsqlConnections)).map((c) => c.role);

  return {
    editingId,
    profileName,
    setProfileName,
    clusterArn,
    setClusterArn,
    validArn,
    role,
    setRole,
    titleColour,
    setTitleColour,
    network,
    setNetwork,
    pickRoute,
    stored,
    networkLoadFailed: networkFailedFor !== null && networkFailedFor === validArn,
    networkLoaded: networkLoadedFor !== null && networkLoadedFor === validArn,
    retryNetwork: () => setNetworkRetry((n) => n + 1),
    resolution,
    resolving,
    resolve,
    caImport,
    importCa,
    test,
    runTest,
    clearTest,
    message,
    saving,
    save,
    switchToExisting,
    fingerprint,
    clusters,
    savedRoles,
  };
}

export type ConnectionForm = ReturnType<typeof useConnectionForm>;
