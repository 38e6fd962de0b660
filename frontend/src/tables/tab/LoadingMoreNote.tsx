import { LOADING_MORE_LINGER_MS, useLingering } from "./useLingering";

// The corner note while a further page loads: at once, and until a moment
// after the load ends.
export function LoadingMoreNote({ loading }: { loading: boolean }) {
  const shown = useLingering(loading, LOADING_MORE_LINGER_MS);
  if (!shown) return null;
  return (
    <div role="status" className="absolute bottom-2 right-2 rounded bg-neutral-800 px-2 py-1 text-xs text-white">
      Loading more...
    </div>
  );
}
