import { useQuery } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import type { IpcClient } from "../lib/ipc/client";
import type { UnlistenFn } from "../lib/ipc/client";
import { commandErrorMessage } from "../lib/ipc/errors";
import { useIpc } from "../lib/ipc/IpcProvider";
import { FlowIds } from "./flowIds";
import { signInStartFailure } from "./deviceLogin";
import { openSignInUrl } from "./openUrl";
import {
  FOCUS_PASS_THROTTLE_MS,
  planPass,
  recordFromAuthStatus,
  recordFromCheckFailure,
  recordFromSsoCheck,
  recordFromSsoSignIn,
  SCHEDULED_PASS_MS,
  signedOutFailure,
  unreachableFailure,
  withCallFailure,
} from "./sessionRecords";
import type { SsoSessionStatus } from "../lib/ipc/types/identity";
import type { SessionRecord } from "./types";

export interface AwsSessionValue {
  sessions: ReadonlyMap<string, SessionRecord>;
  checkSession: (profileName: string, tabId?: string) => void;
  getSessionStatus: (profileName: string) => SessionRecord | null;
  startSsoLogin: (profileName: string, tabId?: string) => Promise<void>;
  // With `failure`, the chip shows why the sign-in ended (a time-out).
  cancelSsoLogin: (profileName: string, failure?: string) => void;
  completeSsoLogin: (profileName: string, tabId?: string) => Promise<boolean>;
}

const AwsSessionContext = createContext<AwsSessionValue | null>(null);

function scoped<T extends object>(args: T, tabId?: string): T & { tabId?: string } {
  return tabId ? { ...args, tabId } : args;
}

async function checkSso(ipc: IpcClient, profileName: string, flowId: string, tabId?: string): Promise<SsoSessionStatus> {
  try {
    return await ipc.invoke("check_sso_session", scoped({ profileName, flowId }, tabId));
  } catch (failure) {
    return { is_valid: false, outcome: "unavailable", renewable: false, accounts: null, failure };
  }
}

// One record per profile of whether it can be used now, kept fresh in the
// background for IAM Identity Center profiles, and the title-bar chip's
// device sign-in.
export function AwsSessionProvider({ children }: { children: ReactNode }) {
  const ipc = useIpc();
  const [sessions, setSessions] = useState<ReadonlyMap<string, SessionRecord>>(() => new Map());
  const records = useRef(new Map<string, SessionRecord>());
  const checkNumbers = useRef(new Map<string, number>());
  const flows = useRef(new FlowIds());
  const alive = useRef(true);

  // Profiles whose last AWS call could not reach AWS, with the failure: the
  // chip follows the last call, so a check answered from what is stored
  // locally does not turn it "Connected" until a call gets through again.
  const unreachable = useRef(new Map<string, string>());

  const write = useCallback((written: SessionRecord) => {
    if (!alive.current) return;
    const failure = unreachable.current.get(written.profileName);
    const record = failure === undefined ? written : withCallFailure(written, failure);
    const next = new Map(records.current);
    next.set(record.profileName, record);
    records.current = next;
    setSessions(next);
  }, []);

  const checkSession = useCallback(
    (profileName: string, tabId?: string) => {
      const flowId = flows.current.get(profileName);
      const number = (checkNumbers.current.get(profileName) ?? 0) + 1;
      checkNumbers.current.set(profileName, number);
      const newest = () => checkNumbers.current.get(profileName) === number;
      void (async () => {
        let kind: string | null = null;
        try {
          kind = await ipc.invoke("detect_auth_kind", { profileName });
          let record: SessionRecord;
          if (kind === "sso") {
            const result = await checkSso(ipc, profileName, flowId, tabId);
            if (!newest()) return;
            record = recordFromSsoCheck(profileName, records.current.get(profileName), result, Date.now());
          } else {
            const result = await ipc.invoke("check_auth_status", scoped({ profileName, flowId }, tabId));
            if (!newest()) return;
            record = recordFromAuthStatus(profileName, kind, records.current.get(profileName), result, Date.now());
          }
          write(record);
          if (record.isValid) flows.current.drop(profileName);
        } catch (failure) {
          console.error("Failed to check session for profile " + profileName + ":", failure);
          if (!newest()) return;
          write(recordFromCheckFailure(profileName, kind, records.current.get(profileName), failure, Date.now()));
        }
      })();
    },
    [ipc, write],
  );

  const getSessionStatus = useCallback((profileName: string) => records.current.get(profileName) ?? null, []);

  const setAuthentication = useCallback(
    (profileName: string, authentication: SessionRecord["authentication"]) => {
      const previous = records.current.get(profileName);
      const base: SessionRecord = previous ?? {
        profileName,
        authKind: "sso",
        isValid: false,
        signIn: "unknown",
        mfaSerial: null,
        expiresAt: null,
        tokenExpiresAt: null,
        renewable: false,
        error: null,
        checkError: null,
        accounts: null,
        lastChecked: Date.now(),
        authentication: { status: "idle" },
      };
      write({ ...base, authentication });
    },
    [write],
  );

  const startSsoLogin = useCallback(
    async (profileName: string, tabId?: string) => {
      const startedAt = Date.now();
      setAuthentication(profileName, { status: "linking", startedAt });
      try {
        const grant = await ipc.invoke(
          "start_sso_login",
          scoped({ profileName, flowId: flows.current.get(profileName) }, tabId),
        );
        const current = records.current.get(profileName)?.authentication;
        // Cancelled (or started again) while the grant was on its way.
        if (current?.status !== "linking" || current.startedAt !== startedAt) return;
        setAuthentication(profileName, {
          status: "linking",
          startedAt,
          clientId: grant.clientId,
          clientSecret: grant.clientSecret,
          deviceCode: grant.deviceCode,
          registrationExpiresAt: grant.registrationExpiresAt ?? null,
          codeExpiresAt: grant.expiresAt ?? null,
          userCode: grant.userCode ?? null,
          verificationUri: grant.verificationUri,
        });
        const browserOpened = await openSignInUrl(ipc, grant.verificationUri);
        const opening = records.current.get(profileName)?.authentication;
        if (opening?.status === "linking" && opening.startedAt === startedAt) setAuthentication(profileName, { ...opening, browserOpened });
      } catch (failure) {
        const message = commandErrorMessage(failure, "Please try again.");
        console.error("Failed to start SSO login:", message);
        const current = records.current.get(profileName)?.authentication;
        if (current?.status === "linking" && current.startedAt === startedAt) {
          setAuthentication(profileName, { status: "idle", failure: signInStartFailure(failure) });
        }
      }
    },
    [ipc, setAuthentication],
  );

  const cancelSsoLogin = useCallback(
    (profileName: string, failure?: string) =>
      setAuthentication(profileName, failure === undefined ? { status: "idle" } : { status: "idle", failure }),
    [setAuthentication],
  );

  const completeSsoLogin = useCallback(
    async (profileName: string, tabId?: string): Promise<boolean> => {
      const auth = records.current.get(profileName)?.authentication;
      if (auth?.status !== "linking" || !auth.deviceCode || !auth.clientId || !auth.clientSecret) return false;
      try {
        const reply = await ipc.invoke(
          "complete_sso_login",
          scoped(
            {
              profileName,
              clientId: auth.clientId,
              clientSecret: auth.clientSecret,
              deviceCode: auth.deviceCode,
              ...(auth.registrationExpiresAt ? { registrationExpiresAt: auth.registrationExpiresAt } : {}),
              flowId: flows.current.get(profileName),
            },
            tabId,
          ),
        );
        const now = records.current.get(profileName);
        // The user cancelled (or started over) while this attempt ran.
        if (now?.authentication.status !== "linking" || now.authentication.deviceCode !== auth.deviceCode) {
          return false;
        }
        write(recordFromSsoSignIn(profileName, now, reply, Date.now()));
        flows.current.drop(profileName);
        checkSession(profileName, tabId);
        return true;
      } catch {
        // Most often the browser step is not finished yet.
        console.error("Failed to complete SSO login:");
        return false;
      }
    },
    [ipc, write, checkSession],
  );

  // Every AWS call of a profile tells whether AWS can be reached with it.
  // The session check's own STS call failing is not one of them: its answer
  // is the record itself. Counting it would make the next call that gets
  // through (each DSQL run, each page read) ask STS again, and again wait for
  // it to fail where STS cannot be reached.
  useEffect(() => {
    let gone = false;
    const stops: UnlistenFn[] = [];
    const follow = (payload: unknown) => {
      const call = (payload as { record?: { profile?: unknown; phase?: unknown; error?: unknown; service?: unknown; operation?: unknown } } | null)?.record;
      const profile = call?.profile;
      if (typeof profile !== "string" || profile === "") return;
      if (call?.phase === "failed") {
        // A session found gone shows at the chip with this call, not at the
        // next check; that includes the STS identity call an Athena or
        // DynamoDB client makes first. A connected record is checked once:
        // the check's answer leaves it signed out.
        if (signedOutFailure(call.error)) {
          if (records.current.get(profile)?.signIn === "connected") checkSession(profile);
          return;
        }
        if (call.service === "sts" && call.operation === "GetCallerIdentity") return;
        const failure = unreachableFailure(call.error);
        if (failure === null) return;
        unreachable.current.set(profile, failure);
        const record = records.current.get(profile);
        if (record) write(record);
      } else if (call?.phase === "succeeded" && unreachable.current.delete(profile)) {
        checkSession(profile);
      }
    };
    for (const name of ["aws-call-finished", "aws-call-failed"] as const) {
      ipc.listen(name, (event) => follow(event.payload)).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        (error: unknown) => console.warn("Could not follow AWS calls for the sign-in state", error),
      );
    }
    return () => {
      gone = true;
      for (const stop of stops) stop();
    };
  }, [ipc, write, checkSession]);

  // Freshness passes over the IAM Identity Center records.
  const lastUnscheduled = useRef(Number.NEGATIVE_INFINITY);
  const runPass = useCallback(
    (scheduled: boolean) => {
      const plan = planPass(records.current.values(), Date.now(), scheduled);
      for (const name of plan.expired) {
        const record = records.current.get(name);
        if (record) write({ ...record, signIn: "unknown", isValid: false });
      }
      for (const name of plan.check) checkSession(name);
    },
    [write, checkSession],
  );

  useEffect(() => {
    alive.current = true;
    const timer = setInterval(() => runPass(true), SCHEDULED_PASS_MS);
    const onAttention = () => {
      if (document.visibilityState === "hidden") return;
      const now = Date.now();
      if (now - lastUnscheduled.current < FOCUS_PASS_THROTTLE_MS) return;
      lastUnscheduled.current = now;
      runPass(false);
    };
    window.addEventListener("focus", onAttention);
    document.addEventListener("visibilitychange", onAttention);
    let released = false;
    let unlisten: (() => void) | null = null;
    ipc
      .listen("aws_profiles_changed", () => runPass(false))
      .then((stop) => {
        if (released) stop();
        else unlisten = stop;
      })
      .catch((failure: unknown) => console.warn("Could not follow AWS profile changes", failure));
    return () => {
      alive.current = false;
      released = true;
      unlisten?.();
      clearInterval(timer);
      window.removeEventListener("focus", onAttention);
      document.removeEventListener("visibilitychange", onAttention);
    };
  }, [ipc, runPass]);

  const value = useMemo(
    () => ({ sessions, checkSession, getSessionStatus, startSsoLogin, cancelSsoLogin, completeSsoLogin }),
    [sessions, checkSession, getSessionStatus, startSsoLogin, cancelSsoLogin, completeSsoLogin],
  );
  return <AwsSessionContext.Provider value={value}>{children}</AwsSessionContext.Provider>;
}

export function useAwsSession(): AwsSessionValue {
  const value = useContext(AwsSessionContext);
  if (!value) throw new Error("useAwsSession must be used within an AwsSessionProvider");
  return value;
}

// The session records where a provider is mounted, else null (screens that
// only ask for a re-check now and then).
export function useOptionalAwsSession(): AwsSessionValue | null {
  return useContext(AwsSessionContext);
}

// Checks the profile whenever it or the tab changes; its record, or null.
export function useProfileSession(profileName: string | null | undefined, options: { tabId?: string } = {}) {
  const { sessions, checkSession } = useAwsSession();
  const { tabId } = options;
  useEffect(() => {
    if (profileName) checkSession(profileName, tabId);
  }, [profileName, tabId, checkSession]);
  return profileName ? (sessions.get(profileName) ?? null) : null;
}

export const IDENTITY_FRESH_MS = 60_000;

export function useCallerIdentity(
  profileName: string | null | undefined,
  tabId: string | null | undefined,
  options: { enabled?: boolean } = {},
) {
  const ipc = useIpc();
  return useQuery({
    queryKey: ["caller-identity", profileName, tabId ?? null],
    queryFn: () =>
      ipc.invoke("get_identity_for_profile", scoped({ profileName: profileName as string }, tabId ?? undefined)),
    enabled: Boolean(profileName) && options.enabled !== false,
    retry: 1,
    staleTime: IDENTITY_FRESH_MS,
  });
}
