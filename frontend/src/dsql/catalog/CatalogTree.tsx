import { useActiveTab, useTabs } from "../../lib/tabs/TabProvider";
import type { DsqlTab } from "../../lib/tabs/types";
import { useDsqlOpenActions } from "../DsqlOpenActions";
import type { DsqlConnection } from "../connections";
import { isViewKind, orderCatalog, relationBadge } from "./catalog";
import { useDsqlCatalog } from "./queries";

// The schemas and relations of one expanded connection in the sidebar.
export function CatalogTree({
  connection,
  expanded,
  toggle,
  depth,
}: {
  connection: DsqlConnection;
  expanded: ReadonlySet<string>;
  toggle: (key: string) => void;
  depth: number;
}) {
  const { catalog, status, error, retry } = useDsqlCatalog(connection.id);
  const { openTable } = useDsqlOpenActions();
  const { activeTabId } = useActiveTab();
  const { tabs } = useTabs();
  const active = tabs.find((t) => t.id === activeTabId && t.type === "dsql") as DsqlTab | undefined;
  const pad = (d: number) => ({ paddingLeft: d * 10 });
  if (!catalog) {
    if (status === "error") {
      // A failure comes as the server's message and, on the lines after it,
      // what to do: the message may be cut to the sidebar's width, the
      // guidance wraps so that it is read whole.
      const [message, ...rest] = (error ?? "").split("\n");
      const guidance = rest.join(" ").trim();
      return (
        <div className="text-xs text-red-600" style={pad(depth)}>
          <div className="flex items-center gap-1">
            <span className="truncate" title={error ?? undefined}>
              {message}
            </span>
            <button type="button" className="underline" onClick={retry}>
              Retry loading the catalog
            </button>
          </div>
          {guidance && <p className="whitespace-normal">{guidance}</p>}
        </div>
      );
    }
    return (
      <p className="text-xs opacity-70" style={pad(depth)}>
        Loading catalog…
      </p>
    );
  }
  const schemas = orderCatalog(catalog);
  if (schemas.length === 0)
    return (
      <p className="text-xs opacity-70" style={pad(depth)}>
        No schemas.
      </p>
    );
  return (
    <ul data-testid="dsql-catalog">
      {schemas.map((schema) => {
        const key = `schema|${connection.id}|${schema.name}`;
        const open = expanded.has(key);
        return (
          <li key={key}>
            <button type="button" aria-expanded={open} onClick={() => toggle(key)} className="w-full truncate rounded px-1 text-left" style={pad(depth)}>
              {open ? "▾ " : "▸ "}
              {schema.name}
            </button>
            {open && (
              <ul>
                {schema.relations.map((relation) => {
                  const isActive =
                    active?.connectionId === connection.id &&
                    active.target?.kind === "table" &&
                    active.target.schema === relation.schema &&
                    active.target.table === relation.name;
                  const badge = relationBadge(relation);
                  return (
                    <li key={relation.name}>
                      <button
                        type="button"
                        data-testid="dsql-relation"
                        title={relation.comment ?? undefined}
                        aria-current={isActive ? "true" : undefined}
                        onClick={() => openTable(connection, { schema: relation.schema, table: relation.name })}
                        className={"flex w-full items-center gap-1 rounded px-1 text-left " + (isActive ? "bg-neutral-200 dark:bg-neutral-700" : "")}
                        style={pad(depth + 1)}
                      >
                        <span aria-hidden="true">{isViewKind(relation.kind) ? "◫" : "▦"}</span>
                        <span className="min-w-0 flex-1 truncate">{relation.name}</span>
                        {badge && <span className="text-xs opacity-60">{badge}</span>}
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
          </li>
        );
      })}
    </ul>
  );
}
