import { useEffect } from "react";

import { useOptionalAwsSession } from "../../identity/AwsSessionProvider";
import { ProfileSessionChip } from "../../identity/ProfileSessionChip";

// The sign-in status of the profile an operation will run as (as the
// preview resolved it), beside the profile input.
export function ResolvedProfileStatus({ profile, tabId }: { profile: string; tabId?: string | undefined }) {
  const sessions = useOptionalAwsSession();
  const checkSession = sessions?.checkSession;
  useEffect(() => {
    checkSession?.(profile, tabId);
  }, [profile, tabId, checkSession]);
  if (!sessions) return null;
  return (
    <span className="ml-1 inline-block align-middle" data-testid="resolved-profile-status">
      <ProfileSessionChip sessionStatus={sessions.sessions.get(profile) ?? null} onRefresh={() => sessions.checkSession(profile, tabId)} />
    </span>
  );
}
