import { conflictLine, conflictTitle, type Conflict } from "./staged";

// The staged changes that the server's rows have overtaken, each with the
// two ways on: keep it over the new values (it is staged again over them,
// for the next apply) or discard it.
export function ConflictList({ conflicts, onKeep, onDiscard }: { conflicts: readonly Conflict[]; onKeep: (rowKeys: string[]) => void; onDiscard: (rowKeys: string[]) => void }) {
  if (conflicts.length === 0) return null;
  const all = conflicts.map((c) => c.rowKey);
  return (
    <div role="alert" data-testid="dsql-conflicts" className="flex flex-col gap-1 border border-red-600 p-2 text-sm">
      <strong>{conflictTitle(conflicts.length)}</strong>
      <p className="text-xs">The rows show the server's values now. Keep a change to apply it over them, or discard it.</p>
      <ul className="flex flex-col gap-1">
        {conflicts.map((c) => (
          <li key={c.rowKey} className="flex flex-wrap items-center gap-2">
            <span className="flex-1">{conflictLine(c)}</span>
            <button type="button" className="rounded border px-1" onClick={() => onKeep([c.rowKey])}>
              {c.kind === "delete" ? "Keep the delete" : "Keep my change"}
            </button>
            <button type="button" className="rounded border px-1" onClick={() => onDiscard([c.rowKey])}>
              {c.kind === "delete" ? "Discard the delete" : "Discard my change"}
            </button>
          </li>
        ))}
      </ul>
      {conflicts.length > 1 && (
        <div className="flex gap-2">
          <button type="button" className="rounded border px-1" onClick={() => onKeep(all)}>
            Keep all
          </button>
          <button type="button" className="rounded border px-1" onClick={() => onDiscard(all)}>
            Discard all
          </button>
        </div>
      )}
    </div>
  );
}
