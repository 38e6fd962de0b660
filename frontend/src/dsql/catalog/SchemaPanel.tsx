import { lazy, Suspense, useState } from "react";

import { useActiveTab, useTabs } from "../../lib/tabs/TabProvider";
import type { DsqlTab } from "../../lib/tabs/types";
import { columnLine, foreignKeyLine, indexBadge, type DsqlTableDescription } from "./catalog";
import { useTableDescription } from "./queries";
import { useDsqlTabState } from "../store/useDsqlTab";

// The editor comes with the first DDL view.
const SqlEditor = lazy(() => import("../../lib/sql/SqlEditor").then((m) => ({ default: m.SqlEditor })));

function cachedLabel(loadedAt: string): string {
  const at = new Date(loadedAt);
  if (Number.isNaN(at.getTime())) return "cached";
  const month = at.toLocaleString("en-US", { month: "short" });
  const hh = String(at.getHours()).padStart(2, "0");
  const mm = String(at.getMinutes()).padStart(2, "0");
  return `cached · ${month} ${at.getDate()}, ${hh}:${mm}`;
}

function Structure({ description }: { description: DsqlTableDescription }) {
  return (
    <div className="flex flex-col gap-2 text-xs">
      {description.comment && <p>{description.comment}</p>}
      {description.estimatedRows !== null && description.estimatedRows !== undefined && description.estimatedRows >= 0 && (
        <p title="Estimated from pg_class. Run SELECT count(*) in a console for an exact count.">≈ {description.estimatedRows.toLocaleString("en-US")} rows</p>
      )}
      <h4 className="font-semibold">Columns</h4>
      <ul>
        {description.columns.map((c) => (
          <li key={c.name} title={c.comment ?? undefined}>
            <span className="font-mono">{c.name}</span> <span className="opacity-70">{columnLine(c, description.primaryKey)}</span>
          </li>
        ))}
      </ul>
      {description.indexes.length > 0 && (
        <>
          <h4 className="font-semibold">Indexes</h4>
          <ul>
            {description.indexes.map((i) => {
              const badge = indexBadge(i);
              return (
                <li key={i.name}>
                  <span className="font-mono" title={i.definition}>
                    {i.name}
                  </span>{" "}
                  <span className="rounded bg-neutral-200 px-1 dark:bg-neutral-700" title={badge.tooltip}>
                    {badge.text}
                  </span>
                </li>
              );
            })}
          </ul>
        </>
      )}
      {description.foreignKeys.length > 0 && (
        <>
          <h4 className="font-semibold">Foreign keys</h4>
          <ul>
            {description.foreignKeys.map((fk) => (
              <li key={fk.name} title={fk.name} className="font-mono">
                {foreignKeyLine(fk, description.schema)}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function Described({ connectionId, schema, table, atCursor }: { connectionId: string; schema: string; table: string; atCursor: boolean }) {
  const view = useTableDescription(connectionId, schema, table);
  const [mode, setMode] = useState<"structure" | "ddl">("structure");
  return (
    <div className="flex flex-col gap-2 p-2 text-sm" style={{ fontVariantLigatures: "none" }} data-testid="dsql-schema-panel">
      <div className="flex items-center gap-2">
        <h3 className="font-semibold">
          {schema}.{table}
        </h3>
        {atCursor && <span className="text-xs opacity-70">· at cursor</span>}
        {view.status === "loaded" && view.cached && view.refreshError !== null && (
          <span className="text-xs opacity-70" title={`The description could not be reloaded. Showing the last copy. ${view.refreshError}`}>
            {cachedLabel(view.loadedAt)}
          </span>
        )}
      </div>
      <div role="tablist" className="flex gap-1 text-xs">
        {(["structure", "ddl"] as const).map((m) => (
          <button key={m} type="button" role="tab" aria-selected={mode === m} className="rounded border px-2" onClick={() => setMode(m)}>
            {m === "structure" ? "Structure" : "DDL"}
          </button>
        ))}
      </div>
      {view.status === "loading" && <p>Loading…</p>}
      {view.status === "error" && (
        <div role="alert">
          <p>{view.message}</p>
          <button type="button" className="rounded border px-2" onClick={view.retry}>
            Retry
          </button>
        </div>
      )}
      {view.status === "loaded" &&
        (mode === "structure" ? (
          <Structure description={view.description} />
        ) : (
          <div>
            <p className="text-xs opacity-70" title="Rebuilt from the catalog. PostgreSQL has no built-in way to print a table's CREATE statement.">
              Read-only
            </p>
            <Suspense fallback={<p>Loading…</p>}>
              <SqlEditor value={view.description.ddl} onChange={() => undefined} readOnly dialect="dsql" height={320} />
            </Suspense>
          </div>
        ))}
    </div>
  );
}

// The dock's Schema tool: the structure and DDL of the table in focus, the
// table tab's table or the table under a console's cursor.
export function SchemaPanel() {
  const { activeTabId } = useActiveTab();
  const { tabs } = useTabs();
  const tab = tabs.find((t) => t.id === activeTabId && t.type === "dsql") as DsqlTab | undefined;
  if (tab && tab.target?.kind === "table" && tab.target.table) {
    const schema = tab.target.schema ?? "public";
    return <Described key={`${tab.connectionId}|${schema}|${tab.target.table}`} connectionId={tab.connectionId} schema={schema} table={tab.target.table} atCursor={false} />;
  }
  if (tab && tab.target?.kind === "console") return <AtCursor tab={tab} />;
  return <NoTable />;
}

const NoTable = () => <p className="p-2 text-sm opacity-70">No table in focus</p>;

function AtCursor({ tab }: { tab: DsqlTab }) {
  const under = useDsqlTabState(tab.id).tableUnderCursor;
  if (!under) return <NoTable />;
  return <Described key={`${tab.connectionId}|${under.schema}|${under.table}`} connectionId={tab.connectionId} schema={under.schema} table={under.table} atCursor />;
}
