import { useTableDiscoveryEntry } from "./entry";

// The home screen ("/").
export function Home() {
  const { known, openDiscovery } = useTableDiscoveryEntry();
  return (
    <main className="flex h-full flex-col items-center justify-center gap-3 bg-slate-50 p-8 font-sans text-slate-900 dark:bg-neutral-950 dark:text-neutral-100" data-testid="home">
      {known ? (
        <>
          <p className="text-lg">Use Ctrl+K to search for a table or select one from the sidebar.</p>
          <p className="text-sm text-slate-500">Or click below to add more tables from your environments</p>
          <button type="button" className="mt-2 rounded bg-sky-600 px-4 py-2 text-sm text-white" onClick={openDiscovery}>
            Discover Tables
          </button>
        </>
      ) : (
        <>
          <h1 className="text-2xl font-semibold">Welcome to Corvabel</h1>
          <p className="text-sm text-slate-500">Start by setting up DynamoDB, Aurora DSQL or Athena</p>
          <button type="button" className="mt-2 rounded bg-sky-600 px-4 py-2 text-sm text-white" onClick={openDiscovery}>
            Set up a database
          </button>
        </>
      )}
    </main>
  );
}
