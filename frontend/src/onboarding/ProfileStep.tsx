// "/onboarding/profile": pick the AWS profile, with its credential check and
// the sign-in it needs right under its row.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";

import { trackEvent } from "../lib/analytics/client";
import { AwsLoginPanel } from "../identity/AwsLoginPanel";
import { MfaCodePanel } from "../identity/MfaCodePanel";
import { authKindLabel, remainingTimeText, shortIdentity, timeLeftUntil } from "../identity/display";
import type { AwsProfile } from "../lib/ipc/types/identity";
import { useAwsProfiles } from "../identity/useAwsProfiles";
import { useIpc } from "../lib/ipc/IpcProvider";
import { checkProfileSignIn, needsSignIn, ONBOARDING_SCOPE, PROBLEM_TEXT, profileAuthKind, profilesSharingSession, sessionKey, type SignInCheck } from "./checkProfileSignIn";
import { Code, PrimaryButton, SecondaryButton, StepFooter, useOnboardingPanel, useSkip } from "./OnboardingFrame";
import { PROFILE_ROW_PX, visibleSegments } from "./profileWindow";
import { SsoInlineSignIn } from "./SsoInlineSignIn";
import { DATABASE_INFO, stepUrl, withProfile, type Choices } from "./steps";

const LIMIT = 50;
// The list's height (max-h-96) until it is measured.
const LIST_PX = 384;
const grouped = (n: number) => n.toLocaleString("en-US");

// What a local profile reaches: its endpoint, where every call goes (not one
// service: what the endpoint serves, DynamoDB and Athena alike).
export function localReachLabel(profile: AwsProfile): string {
  const text = (profile.endpoint_url ?? "").trim();
  const host = text.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/[/?#].*$/, "");
  return host ? `Local endpoint ${host}` : "Local endpoint";
}

// Why a local-endpoint profile cannot be chosen to set up another database.
export function notPickableReason(database: string): string {
  return `Not for ${database}: set-up searches a local endpoint for DynamoDB tables only.`;
}

interface SignInRun {
  profile: string;
  kind: string;
  startedAt: number;
}

export function ProfileStep({ choices }: { choices: Choices }) {
  const navigate = useNavigate();
  const skip = useSkip();
  const ipc = useIpc();
  const panel = useOnboardingPanel();
  const { profiles, loading, error, completeMfaLogin } = useAwsProfiles();
  const [query, setQuery] = useState("");
  const [showAll, setShowAll] = useState(false);
  const [checks, setChecks] = useState<Record<string, SignInCheck | "checking">>({});
  const [missing, setMissing] = useState<string | null>(null);
  const [pendingContinue, setPendingContinue] = useState<string | null>(null);
  const [signIn, setSignIn] = useState<SignInRun | null>(null);
  const [ssoOpen, setSsoOpen] = useState<string | null>(null);
  const generations = useRef(new Map<string, number>());
  const pickedByUser = useRef<string | null>(null);
  const listed = useRef(false);
  const lastList = useRef<AwsProfile[] | null>(null);

  const picked = choices.profile;
  const pickedProfile = profiles.find((p) => p.name === picked);
  const pickable = useCallback((p: AwsProfile) => choices.db !== null && (choices.db === "dynamodb" || profileAuthKind(p) !== "local"), [choices.db]);

  // Each new list: a note, and the first time the analytics event.
  useEffect(() => {
    if (loading || error || lastList.current === profiles) return;
    lastList.current = profiles;
    panel.addNote("AUTH", `Found ${grouped(profiles.length)} ${profiles.length === 1 ? "profile" : "profiles"}`);
    if (!listed.current) {
      listed.current = true;
      trackEvent("onboarding_profiles_listed", { count: profiles.length, ssoSessions: new Set(profiles.map(sessionKey).filter(Boolean)).size });
    }
  }, [profiles, loading, error, panel]);

  // A chosen profile that can't be picked (or is gone) is dropped.
  useEffect(() => {
    if (loading || error || !picked) return;
    if (!pickedProfile) {
      setMissing(picked);
      navigate(stepUrl("profile", withProfile(choices, null)), { replace: true });
    } else if (!pickable(pickedProfile)) navigate(stepUrl("profile", withProfile(choices, null)), { replace: true });
  }, [loading, error, picked, pickedProfile, pickable, choices, navigate]);

  const runCheck = useCallback(
    (profile: AwsProfile) => {
      const generation = (generations.current.get(profile.name) ?? 0) + 1;
      generations.current.set(profile.name, generation);
      setChecks((c) => ({ ...c, [profile.name]: c[profile.name] && c[profile.name] !== "checking" ? c[profile.name]! : "checking" }));
      void checkProfileSignIn(ipc, profile.name, profileAuthKind(profile)).then((result) => {
        if (generations.current.get(profile.name) !== generation) return;
        setChecks((c) => ({ ...c, [profile.name]: result }));
        if (pickedByUser.current === profile.name) {
          pickedByUser.current = null;
          trackEvent("onboarding_profile_picked", { authKind: profileAuthKind(profile), neededSignIn: needsSignIn(profileAuthKind(profile), result.problem) });
        }
      });
    },
    [ipc],
  );

  useEffect(() => {
    if (pickedProfile) runCheck(pickedProfile);
    // Only a change of the picked profile starts a check.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pickedProfile?.name]);

  const check = picked ? checks[picked] : undefined;
  const result = check && check !== "checking" ? check : null;
  const kind = profileAuthKind(pickedProfile);
  const sessionName = pickedProfile?.sso_session_name ?? null;
  const needs = result !== null && needsSignIn(kind, result.problem);
  const signingIn = signIn !== null && signIn.profile === picked;

  // A pending continue moves on once the sign-in worked.
  useEffect(() => {
    if (pendingContinue && pendingContinue === picked && result && result.problem === null && !signingIn) {
      setPendingContinue(null);
      navigate(stepUrl("regions", choices));
    }
  }, [pendingContinue, picked, result, signingIn, choices, navigate]);

  useEffect(() => {
    const ssoProfile = ssoOpen ? profiles.find((p) => p.name === ssoOpen) : undefined;
    panel.setWork(
      signIn
        ? { kind: "signIn", session: (signIn.kind === "sso" && sessionName) || signIn.profile }
        : ssoOpen
          ? { kind: "signIn", session: ssoProfile?.sso_session_name || ssoOpen }
          : null,
    );
  }, [signIn, sessionName, ssoOpen, profiles, panel]);

  const startSignIn = (profile: string, signInKind: string) => {
    setSignIn({ profile, kind: signInKind, startedAt: Date.now() });
    panel.openLogs();
  };

  const endSignIn = (outcome: "signedIn" | "cancelled" | "failed" | "expired" | "denied", reason: string | null = null) => {
    const run = signIn;
    const from = run?.startedAt ?? (result?.checkedAt ?? null);
    trackEvent("onboarding_sign_in_finished", {
      authKind: run?.kind ?? kind,
      result: outcome,
      reason,
      seconds: from === null ? 0 : Math.round((Date.now() - from) / 1000),
    });
    setSignIn(null);
    // A failed IAM Identity Center sign-in stays open with its message and
    // "Sign in again"; a cancel or a success closes it.
    if (outcome === "signedIn" || outcome === "cancelled") setSsoOpen(null);
    if (outcome === "signedIn" && pickedProfile) {
      runCheck(pickedProfile);
      const key = sessionKey(pickedProfile);
      if (key)
        for (const other of profiles)
          if (other.name !== pickedProfile.name && sessionKey(other) === key && checks[other.name] !== undefined) runCheck(other);
    }
  };

  // The inline sign-in starts (and reports its start) as soon as it is shown.
  const openSso = (profile: string) => {
    if (ssoOpen && ssoOpen !== profile && signIn) endSignIn("cancelled");
    setSsoOpen(profile);
  };

  const pick = (profile: AwsProfile) => {
    setMissing(null);
    setPendingContinue(null);
    panel.addNote("AUTH", `Picked ${profile.name}`);
    pickedByUser.current = profile.name;
    navigate(stepUrl("profile", withProfile(choices, profile.name)), { replace: true });
  };

  const q = query.trim();
  const matches = useMemo(() => profiles.filter((p) => p.name.toLowerCase().includes(q.toLowerCase())), [profiles, q]);
  const cut = !showAll && matches.length > LIMIT;
  const shown = useMemo(() => {
    const first = cut ? matches.slice(0, LIMIT) : matches;
    const keep = profiles.filter((p) => (p.name === picked || p.name === ssoOpen) && !first.includes(p));
    return [...first, ...keep];
  }, [cut, matches, profiles, picked, ssoOpen]);

  // The list draws the rows in view; the picked and signing-in rows always.
  const listBox = useRef<HTMLDivElement | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(LIST_PX);
  useLayoutEffect(() => {
    const height = listBox.current?.clientHeight;
    if (height && height !== viewport) setViewport(height);
  });
  const pinnedRows = useMemo(
    () => new Set(shown.flatMap((p, i) => (p.name === picked || p.name === ssoOpen || p.name === signIn?.profile ? [i] : []))),
    [shown, picked, ssoOpen, signIn?.profile],
  );
  // A profile that came with the URL is brought to the middle of the list
  // once its first check is in.
  const centred = useRef(picked === null);
  const pickedChecked = picked !== null && checks[picked] !== undefined && checks[picked] !== "checking";
  useEffect(() => {
    if (centred.current || !pickedChecked) return;
    centred.current = true;
    const index = shown.findIndex((p) => p.name === picked);
    const box = listBox.current;
    if (index < 0 || !box) return;
    box.scrollTop = Math.max(0, index * PROFILE_ROW_PX - (box.clientHeight || viewport) / 2 + PROFILE_ROW_PX / 2);
    setScrollTop(box.scrollTop);
  }, [pickedChecked, picked, shown, viewport]);

  const statusUnder = (profile: AwsProfile) => {
    const c = checks[profile.name];
    if (c === undefined) return null;
    if (c === "checking") return <p className="text-sm text-slate-500">Checking credentials…</p>;
    const k = profileAuthKind(profile);
    if (c.problem === null) {
      const left = k !== "access" && k !== "local" && c.expiresAt ? timeLeftUntil(c.expiresAt, Date.now()) : null;
      const leftText = left !== null ? `${remainingTimeText(left)} left` : null;
      if (c.identityArn) {
        return (
          <p className="text-sm text-emerald-700 dark:text-emerald-400">
            Signed in as {shortIdentity(c.identityArn)}
            <span className="block text-xs text-slate-500">
              {[profile.sso_session_name ? `${profile.sso_session_name} IAM Identity Center` : authKindLabel(k), c.account ? `account ${c.account}` : null, leftText]
                .filter(Boolean)
                .join(" · ")}
            </span>
          </p>
        );
      }
      const line =
        k === "local"
          ? "Local endpoint · no sign-in needed"
          : k === "access"
            ? "Access keys · no sign-in needed"
            : k === "sso"
              ? `Signed in through ${profile.sso_session_name ? `${profile.sso_session_name} ` : ""}IAM Identity Center`
              : k === "mfa"
                ? "Signed in with MFA"
                : "Signed in with AWS Login";
      return <p className="text-sm text-emerald-700 dark:text-emerald-400">{leftText && k !== "local" && k !== "access" ? `${line} · ${leftText}` : line}</p>;
    }
    const rowNeeds = needsSignIn(k, c.problem);
    return (
      <div className="text-sm">
        {(k === "sso" || !rowNeeds) && (
          <p className="text-amber-700 dark:text-amber-400">
            {PROBLEM_TEXT[c.problem]}{" "}
            {rowNeeds ? (
              <button type="button" className="underline" onClick={() => openSso(profile.name)}>
                {profile.sso_session_name ? `Sign in to ${profile.sso_session_name}` : "Sign in"}
              </button>
            ) : (
              <button type="button" className="underline" onClick={() => runCheck(profile)}>
                Check again
              </button>
            )}
          </p>
        )}
        {rowNeeds && k === "mfa" && (
          <MfaCodePanel
            profileName={profile.name}
            tabId={ONBOARDING_SCOPE.tabId}
            mfaSerial={c.mfaSerial}
            error={c.error}
            variant="compact"
            completeMfaLogin={(name, code, tabId) => {
              if (!signIn) startSignIn(name, "mfa");
              return completeMfaLogin(name, code, tabId);
            }}
            onSignedIn={() => endSignIn("signedIn")}
          />
        )}
        {rowNeeds && k === "login" && (
          <AwsLoginPanel
            profileName={profile.name}
            tabId={ONBOARDING_SCOPE.tabId}
            error={c.error}
            connectionCheckedAt={c.checkedAt}
            autoStart={pendingContinue === profile.name}
            onStart={() => startSignIn(profile.name, "login")}
            onSignedIn={() => endSignIn("signedIn")}
            onFailed={() => endSignIn("failed")}
            onCancel={() => endSignIn("cancelled")}
          />
        )}
        {rowNeeds && k === "sso" && ssoOpen === profile.name && (
          <SsoInlineSignIn
            profileName={profile.name}
            sessionName={profile.sso_session_name || null}
            expired={c.problem === "expired"}
            sharedProfiles={profilesSharingSession(profiles, profile)}
            onStart={() => startSignIn(profile.name, "sso")}
            // Only once the browser step has begun: a start that fails never waits.
            onWaiting={() => panel.addNote("AUTH", "Waiting for you to choose Allow in the browser")}
            onSignedIn={() => endSignIn("signedIn")}
            onFailed={(failure) => endSignIn(failure.result, failure.reason)}
            onCancel={() => (signIn ? endSignIn("cancelled") : setSsoOpen(null))}
          />
        )}
      </div>
    );
  };

  let footerStatus: React.ReactNode = "Pick a profile to continue";
  if (picked && pickedProfile) {
    const tail = signingIn
      ? "waiting for sign-in"
      : error
        ? "can't be used yet"
        : check === undefined || check === "checking"
          ? "checking credentials"
          : result!.problem === null
            ? "ready"
            : !needs
              ? "can't be used yet"
              : kind === "mfa"
                ? "MFA code needed"
                : sessionName
                  ? `sign in to ${sessionName} first`
                  : "sign in first";
    footerStatus = (
      <>
        <span className="font-mono">{picked}</span> · {tail}
      </>
    );
  }

  const signInFirst = pickedProfile && kind !== "mfa" && result !== null && !signingIn && needs;

  return (
    <>
      <main className="min-h-0 flex-1 overflow-auto p-8">
        <h1 className="text-2xl font-semibold">Which AWS profile should Corvabel use?</h1>
        <p className="mt-1 text-sm text-slate-600 dark:text-neutral-400">Pick one to start. Once you’re connected, you can add more profiles from the sidebar.</p>
        {missing && (
          <p role="alert" className="mt-3 text-sm text-amber-700">
            <span className="font-mono">{missing}</span> is no longer in your AWS files.{profiles.length > 0 ? " Pick another profile." : ""}
          </p>
        )}
        <div className="mt-4">
          {error ? (
            <p role="alert" className="text-red-600">Could not read your AWS profiles. {error}</p>
          ) : profiles.length === 0 && loading ? (
            <p>Reading your AWS profiles…</p>
          ) : profiles.length === 0 ? (
            <div className="rounded border border-slate-300 p-4 dark:border-neutral-700">
              <h2 className="font-semibold">No AWS profiles on this computer yet</h2>
              <p className="mt-1 text-sm">
                Corvabel reads profiles from <Code>~/.aws/config</Code> and <Code>~/.aws/credentials</Code>. Add one with the AWS CLI: <Code>aws configure sso</Code> for IAM Identity
                Center, or <Code>aws configure</Code> for access keys. It appears here as soon as the file is saved.
              </p>
            </div>
          ) : (
            <>
              <div className="flex items-center gap-2">
                <input
                  aria-label="Search profiles"
                  placeholder={`Search ${grouped(profiles.length)} ${profiles.length === 1 ? "profile" : "profiles"}`}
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
              <p className="mt-2 text-xs text-slate-500">
                {q === ""
                  ? `${grouped(profiles.length)} ${profiles.length === 1 ? "profile" : "profiles"}, A to Z`
                  : matches.length === 0
                    ? `No profiles match “${q}”`
                    : `${grouped(matches.length)} of ${grouped(profiles.length)} match “${q}”`}
                {cut ? ` · showing the first ${LIMIT}` : ""}
              </p>
              <div
                ref={listBox}
                role="radiogroup"
                aria-label="AWS profile"
                className="mt-2 max-h-[max(24rem,calc(100vh_-_20rem))] overflow-auto"
                onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
              >
                {visibleSegments(shown.length, scrollTop, viewport, pinnedRows).map((segment) =>
                  segment.kind === "gap" ? (
                    <div key={`gap-${segment.from}`} aria-hidden style={{ height: (segment.to - segment.from) * PROFILE_ROW_PX }} />
                  ) : (
                    shown.slice(segment.from, segment.to).map((profile) => {
                      const ok = pickable(profile);
                      const isPicked = profile.name === picked;
                      return (
                        <div
                          key={profile.name}
                          data-profile-row={profile.name}
                          style={{ minHeight: PROFILE_ROW_PX }}
                          className={`rounded border px-3 py-1.5 ${isPicked ? "border-sky-600" : "border-slate-200 dark:border-neutral-800"}`}
                        >
                          <div className="flex items-center gap-2">
                            <label className={`flex min-w-0 items-center gap-2 ${ok ? "" : "opacity-50"}`}>
                              <input type="radio" name="onboarding-profile" checked={isPicked} disabled={!ok} onChange={() => pick(profile)} />
                              <span className="font-mono">{profile.name}</span>
                              {profileAuthKind(profile) === "local" && (
                                <span
                                  className="rounded bg-slate-200 px-1 text-xs dark:bg-neutral-800"
                                  title="Every call of this profile goes to its local endpoint. Set-up searches DynamoDB there; the table discovery settings search Athena there too."
                                >
                                  {localReachLabel(profile)}
                                </span>
                              )}
                              {signIn?.profile === profile.name && signIn.kind !== "mfa" && <span className="text-xs text-sky-700">Signing in</span>}
                            </label>
                            {!ok && choices.db && (
                              // Said on screen, on the row's own line, not only in a tooltip.
                              <span className="truncate text-xs text-slate-600 dark:text-neutral-400" data-testid="profile-unavailable">
                                {notPickableReason(DATABASE_INFO[choices.db].shortName)}
                              </span>
                            )}
                          </div>
                          {isPicked && statusUnder(profile)}
                        </div>
                      );
                    })
                  ),
                )}
              </div>
              {q !== "" && matches.length === 0 && <p className="mt-2 text-sm">Try part of a profile name, such as orders or prod.</p>}
              {cut && (
                <button type="button" className="mt-2 text-sm underline" onClick={() => setShowAll(true)}>
                  {q === "" ? `Show all ${grouped(profiles.length)}` : `Show all ${grouped(matches.length)} matches`}
                </button>
              )}
              <p className="mt-3 text-xs text-slate-500">
                Corvabel watches <Code>~/.aws</Code>. New profiles appear here without a restart.
              </p>
            </>
          )}
        </div>
      </main>
      <StepFooter
        step="profile"
        choices={choices}
        status={footerStatus}
        secondary={<SecondaryButton onClick={() => skip("profile")}>Skip for now</SecondaryButton>}
        main={
          signInFirst ? (
            <PrimaryButton
              onClick={() => {
                setPendingContinue(picked);
                if (kind === "sso") openSso(picked!);
              }}
            >
              Sign in and select Regions
            </PrimaryButton>
          ) : (
            <PrimaryButton disabled={!result || result.problem !== null || signingIn} onClick={() => navigate(stepUrl("regions", choices))}>
              Select Regions
            </PrimaryButton>
          )
        }
      />
    </>
  );
}
