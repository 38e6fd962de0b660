import { useCallback, useEffect, useRef, useState } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import { commandErrorMessage } from "../lib/ipc/errors";
import { FlowIds } from "./flowIds";
import type { AuthStatus, AwsProfile, SsoAccount, SsoSessionStatus } from "../lib/ipc/types/identity";

function scoped<T extends object>(args: T, tabId?: string): T & { tabId?: string } {
  return tabId ? { ...args, tabId } : args;
}

// The profile list (loaded on mount and on every profiles-changed event) and
// the credential-check commands, each carrying the profile's auth flow id.
export function useAwsProfiles() {
  const ipc = useIpc();
  const [profiles, setProfiles] = useState<AwsProfile[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [configPath, setConfigPath] = useState<string | null>(null);
  const [isAuthenticated, setIsAuthenticated] = useState(false);
  const [accounts, setAccounts] = useState<SsoAccount[] | null>(null);
  const loadNumber = useRef(0);
  const flows = useRef(new FlowIds());
  const mounted = useRef(true);

  const refreshProfiles = useCallback(async () => {
    const load = ++loadNumber.current;
    const current = () => mounted.current && load === loadNumber.current;
    setLoading(true);
    setError(null);
    try {
      const path = await ipc.invoke("get_aws_config_path");
      if (!current()) return;
      setConfigPath(path);
      const list = await ipc.invoke("list_aws_profiles");
      if (!current()) return;
      setProfiles(Array.isArray(list) ? list : []);
    } catch (failure) {
      if (current()) setError(commandErrorMessage(failure));
    } finally {
      if (current()) setLoading(false);
    }
  }, [ipc]);

  useEffect(() => {
    mounted.current = true;
    void refreshProfiles();
    let released = false;
    let unlisten: (() => void) | null = null;
    ipc
      .listen("aws_profiles_changed", () => void refreshProfiles())
      .then((stop) => {
        if (released) stop();
        else unlisten = stop;
      })
      .catch((failure: unknown) => console.warn("Could not follow AWS profile changes", failure));
    return () => {
      mounted.current = false;
      released = true;
      unlisten?.();
    };
  }, [ipc, refreshProfiles]);

  const checkSessionStatus = useCallback(
    async (profileName: string, flowId?: string, tabId?: string): Promise<SsoSessionStatus> => {
      try {
        const result = await ipc.invoke(
          "check_sso_session",
          scoped({ profileName, flowId: flowId ?? flows.current.get(profileName) }, tabId),
        );
        if (mounted.current) {
          setIsAuthenticated(result.is_valid);
          if (result.accounts) setAccounts(result.accounts);
        }
        return result;
      } catch (failure) {
        if (mounted.current) setError(commandErrorMessage(failure));
        return { is_valid: false, outcome: "unavailable", renewable: false, accounts: null, failure };
      }
    },
    [ipc],
  );

  const checkProfileCredentials = useCallback(
    async (profileName: string): Promise<boolean> => {
      try {
        await ipc.invoke("check_profile_credentials", { profileName, flowId: flows.current.get(profileName) });
        return true;
      } catch (failure) {
        if (mounted.current) setError(commandErrorMessage(failure));
        return false;
      }
    },
    [ipc],
  );

  const settle = useCallback(<T extends { is_valid?: boolean }>(profileName: string, result: T): T => {
    if (result && result.is_valid === true) flows.current.drop(profileName);
    return result;
  }, []);

  const detectAuthKind = useCallback(
    async (profileName: string): Promise<string> => ipc.invoke("detect_auth_kind", { profileName }),
    [ipc],
  );

  const checkAuthStatus = useCallback(
    async (profileName: string, tabId?: string): Promise<AuthStatus> =>
      settle(
        profileName,
        await ipc.invoke("check_auth_status", scoped({ profileName, flowId: flows.current.get(profileName) }, tabId)),
      ),
    [ipc, settle],
  );

  const completeMfaLogin = useCallback(
    async (profileName: string, code: string, tabId?: string): Promise<AuthStatus> =>
      settle(
        profileName,
        await ipc.invoke(
          "complete_mfa_login",
          scoped({ profileName, tokenCode: code, flowId: flows.current.get(profileName) }, tabId),
        ),
      ),
    [ipc, settle],
  );

  return {
    profiles,
    loading,
    error,
    configPath,
    isAuthenticated,
    accounts,
    refreshProfiles,
    checkSessionStatus,
    checkProfileCredentials,
    detectAuthKind,
    checkAuthStatus,
    completeMfaLogin,
  };
}

export type CompleteMfaLogin = ReturnType<typeof useAwsProfiles>["completeMfaLogin"];
