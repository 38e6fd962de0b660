import type { CSSProperties } from "react";

import type { AreaEntry } from "../lib/area/entry";
import type { Tab } from "../lib/tabs/types";
import { AwsSessionProvider, useAwsSession, useProfileSession } from "./AwsSessionProvider";
import { ProfileSessionChip } from "./ProfileSessionChip";

// Whether the profile of the tab in focus can be used, with its sign-in.
function SessionChipSlot({ profile, tabId }: { profile: string; tabId: string }) {
  const session = useProfileSession(profile, { tabId });
  const { checkSession } = useAwsSession();
  return <ProfileSessionChip sessionStatus={session} onRefresh={() => checkSession(profile, tabId)} />;
}

function SessionChip({ tab }: { tab: Tab | null }) {
  if (!tab) return null;
  return (
    <span style={{ WebkitAppRegion: "no-drag" } as CSSProperties}>
      <SessionChipSlot profile={tab.profile} tabId={tab.id} />
    </span>
  );
}

// The AWS profiles' sessions, re-checked in the background for the whole
// window; the title bar shows the session of the profile the tab in focus
// works as.
export const identityArea: AreaEntry = {
  providers: [{ level: "state", order: 10, Provider: AwsSessionProvider }],
  titleBarItems: [
    { slot: "centre", order: 10, shows: (tab, kind) => Boolean(tab && kind?.usesProfile && tab.profile), Item: SessionChip },
  ],
};
