// The frame every onboarding step is drawn in: the header, the step bar, the
// step's content and footer, and from the profile step on a side panel with
// help and the onboarding's own log (notes the steps make and the AWS calls
// of tab "onboarding").

import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";

import { useAwsCallLedger } from "../activity/AwsCallLedgerProvider";
import { ActivityDetails } from "../activity/ActivityDetails";
import { describeActivity, timeOfDay } from "../activity/describe";
import { mergeActivity } from "../activity/merge";
import type { ActivityRow, AwsCallRecord } from "../activity/types";
import { useToastClearance } from "../lib/toast/clearance";
import { toast } from "../lib/toast/toastStore";
import { useActiveTab, useTabs } from "../lib/tabs/TabProvider";
import { trackEvent } from "../lib/analytics/client";
import { useConnectionDialog } from "../dsql/connections/ConnectionDialog";
import { DATABASE_INFO, STEPS, stepLabel, stepUrl, previousStep, type Choices, type Database, type Step } from "./steps";
import { diagnosticsText, type DiagnosticNote } from "./diagnostics";
import { writeOnboardingState } from "./storage";

export type Work = null | { kind: "search" } | { kind: "signIn"; session: string };

export interface OnboardingNote extends DiagnosticNote {
  key: string;
}

interface SidePanelContext {
  openLogs: () => void;
  addNote: (label: string, text: string) => void;
  setWork: (work: Work) => void;
  setProfileRegion: (region: string | null) => void;
  // The discovery step says whether a search runs (diagnostics wait for it) and which tab is open.
  setDiscoveryView: (view: { searching: boolean; tab: Database | null }) => void;
}

const Context = createContext<SidePanelContext | null>(null);

export function useOnboardingPanel(): SidePanelContext {
  const value = useContext(Context);
  if (!value) throw new Error("useOnboardingPanel must be used within the onboarding frame");
  return value;
}

// Token polls that failed only because the user has not finished yet are noise here.
function shownCall(record: AwsCallRecord): boolean {
  const code = record.error?.awsErrorCode;
  return !(record.service === "ssoOidc" && (code === "AuthorizationPendingException" || code === "SlowDownException"));
}

interface LogRow {
  key: string;
  time: number;
  tag: string;
  headline: string;
  cause: string | null;
  error: boolean;
  spinning: boolean;
  meta: string[];
  // An activity row opens to its details; a note has none.
  row: ActivityRow | null;
}

export function Code({ children }: { children: ReactNode }) {
  return <code className="rounded bg-slate-100 px-1 font-mono text-[0.9em] dark:bg-neutral-800">{children}</code>;
}

// Help texts mark inline code with backticks.
export function WithCode({ text }: { text: string }) {
  const parts = text.split("`");
  return <>{parts.map((part, i) => (i % 2 === 1 ? <Code key={i}>{part}</Code> : <span key={i}>{part}</span>))}</>;
}

function HelpContent({ step, choices, work, profileRegion }: { step: Step; choices: Choices; work: Work; profileRegion: string | null }) {
  const db = choices.db;
  const dialog = useConnectionDialog();
  let title: string;
  let points: string[] = [];
  if (step === "database" || !db) {
    title = "Need a hand?";
  } else if (work?.kind === "search") {
    title = "While Corvabel searches";
    points = [
      "Corvabel asks each Region for DynamoDB tables, Aurora DSQL clusters and Athena databases. It lists names only and does not read your data.",
      "DynamoDB returns 100 table names at a time, so a Region with many tables takes the longest.",
      "If AWS refuses a call, that Region shows No access for that database and the rest of the search continues.",
    ];
  } else if (work?.kind === "signIn") {
    title = `Signing in to ${work.session}`;
    points = [
      "Nothing else is blocked while this waits. You can pick a different profile, or carry on once the sign-in finishes.",
      "If something's off",
      "The browser didn't open. Copy the sign-in link and paste it into any browser.",
      "The code expired. Cancel, then choose Sign in again for a new code.",
      "Your company blocks this kind of sign-in.",
    ];
  } else if (step === "profile") {
    title = "Picking a profile";
    points =
      db === "dynamodb"
        ? ["To find tables, the profile's role needs `dynamodb:ListTables` and `dynamodb:DescribeTable`."]
        : db === "dsql"
          ? [
              "To find clusters, the profile's role needs `dsql:ListClusters` and `dsql:GetCluster`.",
              "To connect as `admin`, it needs `dsql:DbConnectAdmin`. Any other database role needs `dsql:DbConnect`.",
            ]
          : [
              "To find databases and tables, the profile's role needs `athena:ListDataCatalogs`, `athena:ListDatabases` and `athena:ListTableMetadata`.",
              "To pick a workgroup, it needs `athena:ListWorkGroups` and `athena:GetWorkGroup`.",
            ];
    points.push("Not sure? Pick the profile you use with the AWS CLI. You can switch it later.");
  } else if (step === "regions") {
    title = "Choosing Regions";
    points = [
      "Corvabel looks only in the Regions you pick. Pick every Region your team uses.",
      "In each Region it looks for DynamoDB tables, Aurora DSQL clusters and Athena databases, whichever database you started with.",
    ];
    if (profileRegion) points.push(`Your profile's Region, \`${profileRegion}\` from \`~/.aws/config\`, is picked to start.`);
    points.push("If your organization blocks a Region, the search skips it and says so in Logs.");
  } else {
    const tab = choices.tab ?? db;
    if (tab === "dynamodb") {
      title = "Your tables";
      points = [
        "Every table found is in the sidebar under your profile, grouped by Region.",
        "Missing a table? The profile's role needs `dynamodb:ListTables` and `dynamodb:DescribeTable` in that Region.",
        "Tables in other accounts come later. Add more profiles from the sidebar once you're set up.",
      ];
    } else if (tab === "dsql") {
      title = "Connecting to Aurora DSQL";
      points = [
        "Database role",
        "Corvabel picks `admin` when your AWS role has `dsql:DbConnectAdmin` on the cluster. Otherwise, enter a role that `admin` has mapped to your AWS role with `AWS IAM GRANT`. That role needs `dsql:DbConnect`.",
        "Network route",
        "The public endpoint works from any network that allows outbound port 5432. PrivateLink needs a VPC endpoint you can reach, usually over a VPN.",
      ];
    } else {
      title = "Querying with Athena";
      points = [
        "Athena charges for the data each query scans. Corvabel shows the amount after every run.",
        "Results are saved to the workgroup's S3 location, so the role needs write access there. Each table's gear button can change it later.",
        "Data in other accounts comes later. Add more profiles from the sidebar once you're set up.",
      ];
    }
  }
  const byArn = db === "dsql" && (step === "profile" || step === "regions");
  return (
    <div>
      <h3 className="mb-2 font-semibold">{title}</h3>
      <ul className="space-y-2 text-sm">
        {points.map((point) => (
          <li key={point}>
            <WithCode text={point} />
          </li>
        ))}
      </ul>
      {byArn && (
        <button type="button" className="mt-3 text-sm underline" onClick={() => dialog.open({ mode: "addByArn", profileName: choices.profile ?? "" })}>
          Add a cluster by ARN instead
        </button>
      )}
    </div>
  );
}

export interface FooterProps {
  status?: ReactNode;
  secondary?: ReactNode;
  main?: ReactNode;
}

// The frame's footer: "Back" (from the second step on), the polite status, then the actions.
// Toasts ("Diagnostics copied") keep clear of it and its main action.
export function StepFooter({ step, choices, status, secondary, main }: FooterProps & { step: Step; choices: Choices }) {
  const navigate = useNavigate();
  const back = previousStep(step);
  const bar = useRef<HTMLElement>(null);
  useToastClearance(bar);
  return (
    <footer ref={bar} className="flex items-center gap-3 border-t border-slate-200 px-6 py-3 dark:border-neutral-800">
      {back && (
        <button type="button" className="rounded px-3 py-1.5 text-sm" onClick={() => navigate(stepUrl(back, choices))}>
          Back
        </button>
      )}
      <div role="status" aria-live="polite" className="min-w-0 flex-1 truncate text-sm text-slate-600 dark:text-neutral-400">
        {status}
      </div>
      {secondary}
      {main}
    </footer>
  );
}

export function PrimaryButton({ children, disabled, onClick }: { children: ReactNode; disabled?: boolean; onClick?: () => void }) {
  return (
    <button type="button" disabled={disabled} onClick={onClick} className="rounded bg-sky-600 px-4 py-1.5 text-sm text-white disabled:opacity-50">
      {children}
    </button>
  );
}

export function SecondaryButton({ children, onClick }: { children: ReactNode; onClick?: () => void }) {
  return (
    <button type="button" onClick={onClick} className="rounded border border-slate-300 px-3 py-1.5 text-sm dark:border-neutral-700">
      {children}
    </button>
  );
}

// "Skip for now": remembers not to open by itself again and goes back to the workspace.
export function useSkip() {
  const navigate = useNavigate();
  const { tabs } = useTabs();
  const { activeTabId } = useActiveTab();
  return (step: Step | null) => {
    if (step) trackEvent("onboarding_skipped", { step });
    writeOnboardingState({ autoOpen: false });
    navigate(tabs.find((tab) => tab.id === activeTabId)?.path ?? "/");
  };
}

export function OnboardingFrame({ step, choices, children }: { step: Step; choices: Choices; children: ReactNode }) {
  const [panelTab, setPanelTab] = useState<"help" | "logs">("help");
  const [notes, setNotes] = useState<OnboardingNote[]>([]);
  const notesRef = useRef(notes);
  notesRef.current = notes;
  const [work, setWork] = useState<Work>(null);
  const [profileRegion, setProfileRegion] = useState<string | null>(null);
  const [view, setView] = useState<{ searching: boolean; tab: Database | null }>({ searching: false, tab: null });
  const ledger = useAwsCallLedger();
  // The onboarding's own AWS calls as the activity console reads them.
  const activity = useMemo(
    () =>
      mergeActivity({ logs: [], awsCalls: ledger.records, activeTabId: "onboarding", scopeMode: "active-tab-only" }).filter(
        (row) => row.kind !== "awsCall" || shownCall(row.call),
      ),
    [ledger.records],
  );
  const calls = useMemo(() => activity.flatMap((row) => (row.kind === "awsCall" ? [row.call] : [])), [activity]);
  const [openRow, setOpenRow] = useState<string | null>(null);

  const addNote = useCallback((label: string, text: string) => {
    setNotes((current) => [...current, { key: `note:${current.length}`, time: Date.now(), label, text }]);
  }, []);
  const panel = useMemo<SidePanelContext>(
    () => ({ openLogs: () => setPanelTab("logs"), addNote, setWork, setProfileRegion, setDiscoveryView: setView }),
    [addNote],
  );

  const db = choices.db;
  const rows: LogRow[] = [
    ...notes.map((note) => ({
      key: note.key,
      time: note.time,
      tag: note.label,
      headline: note.text,
      cause: null,
      error: false,
      spinning: false,
      // The same clock as the calls beside them.
      meta: [`at ${timeOfDay(note.time)}`],
      row: null,
    })),
    ...activity.map((row) => {
      const described = describeActivity(row, true);
      const call = row.kind === "awsCall" ? row.call : null;
      const items = described.metadata.map((item) => (item.label ? `${item.label} ${item.value}` : item.value));
      if (call?.region) items.splice(1, 0, String(call.region));
      return {
        key: row.id,
        time: row.timeMs,
        tag: described.tag,
        headline: described.headline,
        cause: described.cause,
        error: described.level === "error",
        spinning: call !== null && (call.phase === "queued" || call.phase === "running"),
        meta: items,
        row,
      };
    }),
  ].sort((a, b) => b.time - a.time);

  const copyDiagnostics = () => {
    const text = diagnosticsText({
      stepLabel: stepLabel(step, db),
      tabShortName: step === "discovery" && view.tab ? DATABASE_INFO[view.tab].shortName : null,
      databaseName: db ? DATABASE_INFO[db].name : null,
      profile: choices.profile,
      regions: choices.regions,
      notes: notesRef.current,
      failedCalls: [...calls]
        .filter((c) => c.error || c.phase === "failed")
        .reverse()
        .map((c) => ({ headline: describeActivity({ kind: "awsCall", id: c.callId, timeMs: 0, searchText: "", call: c }, false).headline, region: c.region, awsErrorCode: c.error?.awsErrorCode, failureKind: c.error?.failureKind })),
    });
    void navigator.clipboard?.writeText(text).then(
      () => toast({ title: "Diagnostics copied" }),
      () => {},
    );
  };
  const offerDiagnostics = step === "profile" || (step === "discovery" && !view.searching);

  return (
    <Context.Provider value={panel}>
      <div className="flex h-full flex-col bg-white font-sans text-slate-900 dark:bg-neutral-950 dark:text-neutral-100" data-ph-no-capture data-testid="onboarding-frame">
        <header className="flex items-center gap-3 border-b border-slate-200 px-6 py-3 dark:border-neutral-800">
          <span className="font-semibold">Corvabel</span>
          <span className="rounded-full bg-sky-100 px-2 py-0.5 text-xs text-sky-800 dark:bg-sky-900 dark:text-sky-100">
            Set up {db ? DATABASE_INFO[db].shortName : "Corvabel"}
          </span>
          <span className="ml-auto text-xs text-slate-500">Ctrl+K</span>
        </header>
        <nav aria-label="Setup steps" className="border-b border-slate-200 px-6 py-2 dark:border-neutral-800">
          <ol className="flex gap-6 text-sm">
            {STEPS.map((s, index) => {
              const current = STEPS.indexOf(step);
              const done = index < current;
              const summary =
                !done ? null : s === "database" && db ? DATABASE_INFO[db].name : s === "profile" ? <span className="font-mono">{choices.profile}</span> : s === "regions" ? `${choices.regions.length} ${choices.regions.length === 1 ? "Region" : "Regions"}` : null;
              return (
                <li key={s} aria-current={index === current ? "step" : undefined} className={index === current ? "font-semibold" : index > current ? "text-slate-400" : ""}>
                  {done ? "✓ " : `${index + 1} `}
                  {stepLabel(s, db)}
                  {summary && <span className="ml-1 text-xs text-slate-500">{summary}</span>}
                </li>
              );
            })}
          </ol>
        </nav>
        <div className="flex min-h-0 flex-1">
          <div className="flex min-w-0 flex-1 flex-col">{children}</div>
          {step !== "database" && (
            <aside className="flex w-80 shrink-0 flex-col border-l border-slate-200 dark:border-neutral-800">
              <div role="tablist" className="flex gap-2 border-b border-slate-200 px-3 py-2 text-sm dark:border-neutral-800">
                <button type="button" role="tab" aria-selected={panelTab === "help"} onClick={() => setPanelTab("help")}>
                  Help
                </button>
                <button type="button" role="tab" aria-selected={panelTab === "logs"} onClick={() => setPanelTab("logs")}>
                  Logs <span className="rounded bg-slate-200 px-1 text-xs dark:bg-neutral-800">{rows.length}</span>
                </button>
              </div>
              <div className="min-h-0 flex-1 overflow-auto p-3">
                {panelTab === "help" ? (
                  <>
                    <HelpContent step={step} choices={choices} work={work} profileRegion={profileRegion} />
                    {offerDiagnostics && (
                      <section className="mt-6 text-sm">
                        <h4 className="font-semibold">Stuck?</h4>
                        <p>Diagnostics include profile names, Regions and error codes. Never keys or tokens.</p>
                        <SecondaryButton onClick={copyDiagnostics}>Copy diagnostics</SecondaryButton>
                      </section>
                    )}
                  </>
                ) : (
                  <div className="font-mono text-xs">
                    <button
                      type="button"
                      disabled={rows.length === 0}
                      onClick={() => {
                        setNotes([]);
                        ledger.clearRecords({ tabId: "onboarding" });
                      }}
                    >
                      Clear
                    </button>
                    {rows.length === 0 ? (
                      <p className="mt-2 font-sans">No activity yet. Sign-ins, searches and connection tests appear here.</p>
                    ) : (
                      <ul className="mt-2 space-y-1">
                        {rows.map((row) => (
                          <li key={row.key} data-testid="onboarding-log-row">
                            <button
                              type="button"
                              className="w-full text-left"
                              aria-expanded={row.row ? openRow === row.key : undefined}
                              onClick={() => row.row && setOpenRow((open) => (open === row.key ? null : row.key))}
                            >
                              <span aria-hidden>{row.spinning ? "◌" : row.error ? "✕" : "ℹ"}</span> <span className="text-slate-500">{row.tag}</span> {row.headline}
                              {row.cause && <span className="block text-red-600">{row.cause}</span>}
                              <span className="block text-slate-500">{row.meta.join(" | ")}</span>
                            </button>
                            {row.row && openRow === row.key && <ActivityDetails row={row.row} />}
                          </li>
                        ))}
                      </ul>
                    )}
                  </div>
                )}
              </div>
            </aside>
          )}
        </div>
      </div>
    </Context.Provider>
  );
}
