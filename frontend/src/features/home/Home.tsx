import { useAppState } from "../../app/state/AppStateProvider";

function count(value: object): number {
  return Array.isArray(value) ? value.length : Object.keys(value).length;
}

// The first screen: what the back end holds right now.
export function Home() {
  const state = useAppState();
  const rows: Array<[string, number]> = [
    ["AWS profiles", count(state.profiles)],
    ["DynamoDB tables", count(state.databases)],
    ["DSQL clusters", count(state.dsqlClusters)],
    ["DSQL connections", count(state.dsqlConnections)],
    ["Athena tables", count(state.athenaTables)],
    ["Athena workgroups", count(state.athenaWorkgroups)],
    ["Request collections", count(state.requestCollections)],
    ["Environments", count(state.environments)],
    ["Table exports", count(state.tableExports)],
  ];
  return (
    <main className="flex h-full flex-col gap-6 bg-slate-50 p-8 font-sans text-slate-900">
      <header className="flex items-baseline justify-between">
        <h1 className="text-2xl font-semibold tracking-tight">corvabel</h1>
        <span data-testid="app-state-status" className="rounded bg-slate-200 px-2 py-0.5 font-mono text-xs">
          {state.status}
        </span>
      </header>
      <section aria-label="Application state" className="grid grid-cols-3 gap-3">
        {rows.map(([label, value]) => (
          <div key={label} className="rounded-lg border border-slate-200 bg-white p-4 shadow-sm">
            <div className="text-xs uppercase tracking-wide text-slate-500">{label}</div>
            <div className="mt-1 font-mono text-2xl" data-testid={`count-${label}`}>
              {value.toLocaleString("en-US")}
            </div>
          </div>
        ))}
      </section>
      <section aria-label="Profiles" className="rounded-lg border border-slate-200 bg-white p-4">
        <h2 className="mb-2 text-sm font-medium">Profiles</h2>
        {state.profiles.length === 0 ? (
          <p className="text-sm text-slate-500">No AWS profiles were found.</p>
        ) : (
          <ul data-testid="profile-list" className="space-y-1 font-mono text-sm">
            {state.profiles.map((profile, index) => (
              <li key={typeof profile.name === "string" ? profile.name : index}>{String(profile.name ?? "")}</li>
            ))}
          </ul>
        )}
      </section>
    </main>
  );
}
