import { Command } from "cmdk";
import { useEffect, useMemo, useRef, useState } from "react";

import { useAppStateSelector } from "../../lib/state/AppStateProvider";
import { useTableDiscoveryEntry } from "../../onboarding/entry";
import { usePaletteRequests } from "../../collections/usePaletteRequests";
import { clusterDisplayName, dsqlConnections } from "../../dsql/connections";
import { useDsqlOpenActions } from "../../dsql/DsqlOpenActions";
import { clusterOf, clusterRecords, parseClusterArn } from "../../dsql/connections/arn";
import { orderCatalog } from "../../dsql/catalog/catalog";
import { useLoadedCatalogs } from "../../dsql/catalog/queries";
import { athenaTableList, dynamoTableList } from "../../lib/state/stateRecords";
import { useTabConstructors } from "../../lib/tabs/TabProvider";
import { buildPaletteIndex, groupResults, highlightSegments, type PaletteItem } from "./search";

// The palette's dialog, its items and its search index: loaded on first use
// (CommandMenu.tsx), with cmdk and flexsearch.

export const ACTION_DELAY_MS = 100;

function usePaletteItems(): PaletteItem[] {
  const databases = useAppStateSelector((s) => s.databases);
  const athenaTables = useAppStateSelector((s) => s.athenaTables);
  const connections = useAppStateSelector((s) => s.dsqlConnections);
  const clusters = useAppStateSelector((s) => s.dsqlClusters);
  const catalogs = useLoadedCatalogs();
  // The tab constructors change with every tab change and the discovery
  // entry with every render; the items call their newest versions, so the
  // list (and the index over it) changes only with the tables.
  const constructors = useTabConstructors();
  const { openDiscovery } = useTableDiscoveryEntry();
  const dsql = useDsqlOpenActions();
  const latest = useRef({ constructors, openDiscovery, dsql });
  latest.current = { constructors, openDiscovery, dsql };
  const requests = usePaletteRequests();
  return useMemo(() => {
    const items: PaletteItem[] = [];
    for (const table of dynamoTableList(databases)) {
      items.push({
        id: `table-${table.arn}`,
        type: "dynamodb",
        group: "dynamodb",
        label: table.name,
        subLabel: table.profile,
        badge: table.region,
        run: () => latest.current.constructors.newTableTab(table),
      });
    }
    for (const table of athenaTableList(athenaTables)) {
      const database = table.databaseName ?? "";
      const catalog = table.catalogName ?? "";
      items.push({
        id: `athena-${table.id}`,
        type: "athena",
        group: "athena",
        label: table.name,
        subLabel: `${database} / ${catalog}`,
        detail: [`${database} / ${catalog}`, table.profile, table.accountId].filter((p) => p).join(" · "),
        badge: table.region,
        run: () => latest.current.constructors.newAthenaTab(table),
      });
    }
    const records = clusterRecords(clusters);
    for (const connection of dsqlConnections(connections)) {
      const name = clusterDisplayName(connection, clusters);
      const region = clusterOf(records, connection.clusterArn, connection.profileName)?.region || parseClusterArn(connection.clusterArn)?.region || "";
      items.push({
        id: `dsql-${connection.id}`,
        type: "dsql",
        group: "dsql",
        label: `${name} · console`,
        subLabel: `New console as ${connection.role ?? ""}`,
        detail: [connection.profileName, region].filter((p) => p).join(" · "),
        ...(region ? { badge: region } : {}),
        run: () => latest.current.dsql.openConnection(connection),
      });
      const catalog = catalogs.get(connection.id);
      if (!catalog) continue;
      for (const schema of orderCatalog(catalog))
        for (const relation of schema.relations)
          items.push({
            id: `dsql-${connection.id}-${schema.name}.${relation.name}`,
            type: "dsql",
            group: "dsql",
            label: relation.name,
            subLabel: `${schema.name} · ${name} as ${connection.role ?? ""}`,
            run: () => latest.current.dsql.openTable(connection, { schema: schema.name, table: relation.name }),
          });
    }
    for (const request of requests) {
      items.push({
        id: request.id,
        type: request.type,
        group: request.group,
        label: request.label,
        subLabel: request.subLabel,
        secondaryInfo: request.secondaryInfo,
        detail: request.detail,
        run: request.run,
      });
    }
    items.push({
      id: "action-manage-profiles",
      type: "action",
      group: "action",
      label: "Manage AWS profiles",
      subLabel: "Configure AWS credentials and regions",
      run: () => latest.current.openDiscovery(),
    });
    return items;
  }, [databases, athenaTables, connections, clusters, requests, catalogs]);
}

function Highlighted({ label, query }: { label: string; query: string }) {
  return (
    <>
      {highlightSegments(label, query).map((segment, i) =>
        segment.match ? (
          <mark key={i} className="bg-transparent font-semibold text-inherit">
            {segment.text}
          </mark>
        ) : (
          <span key={i}>{segment.text}</span>
        ),
      )}
    </>
  );
}

export function Palette({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const items = usePaletteItems();
  // Built once per item list: while the page is idle after the list changed,
  // or at the latest when the palette opens (thousands of tables take a
  // noticeable moment, better spent before the user asks).
  const lazyIndex = useMemo(() => {
    let built: ReturnType<typeof buildPaletteIndex> | null = null;
    return () => (built ??= buildPaletteIndex(items));
  }, [items]);
  useEffect(() => {
    if (typeof window.requestIdleCallback === "function") {
      const handle = window.requestIdleCallback(() => lazyIndex(), { timeout: 5_000 });
      return () => window.cancelIdleCallback(handle);
    }
    const timer = setTimeout(() => lazyIndex(), 1_000);
    return () => clearTimeout(timer);
  }, [lazyIndex]);
  const index = open ? lazyIndex() : null;
  const [query, setQuery] = useState("");
  useEffect(() => {
    if (!open) setQuery("");
  }, [open]);
  const results = useMemo(() => index?.search(query) ?? [], [index, query]);
  const groups = useMemo(() => groupResults(results), [results]);
  const choose = (item: PaletteItem) => {
    onOpenChange(false);
    setTimeout(item.run, ACTION_DELAY_MS);
  };
  return (
    <Command.Dialog
      open={open}
      onOpenChange={onOpenChange}
      label="Global Command Menu"
      shouldFilter={false}
      overlayClassName="fixed inset-0 z-50 bg-black/40"
      contentClassName="fixed top-[15%] left-1/2 z-50 w-[40rem] max-w-[90vw] -translate-x-1/2 rounded-lg border bg-white shadow-xl dark:bg-neutral-900 dark:text-neutral-100"
    >
      <Command.Input
        value={query}
        onValueChange={setQuery}
        placeholder="Search tables, SQL sources, requests or type a command…"
        className="w-full border-b bg-transparent px-3 py-2 text-sm outline-none"
      />
      <Command.List className="max-h-[50vh] overflow-auto p-1">
        {results.length === 0 && (
          <div className="p-6 text-center text-sm">
            <p>No results found</p>
            <p className="opacity-70">Try a different search term</p>
          </div>
        )}
        {groups.map((group) => (
          <Command.Group
            key={group.group}
            heading={
              <span className="flex justify-between text-xs opacity-70">
                <span>{group.heading}</span>
                <span>{group.count}</span>
              </span>
            }
          >
            {group.items.map((item) => (
              <Command.Item
                key={item.id}
                value={item.id}
                onSelect={() => choose(item)}
                className="flex cursor-default items-center justify-between gap-2 rounded px-2 py-1 text-sm data-[selected=true]:bg-neutral-100 dark:data-[selected=true]:bg-neutral-800"
              >
                <span className="min-w-0 truncate">
                  <Highlighted label={item.label} query={query} />
                  {item.subLabel && <span className="ml-2 text-xs opacity-60">{item.subLabel}</span>}
                </span>
                {item.badge && <span className="rounded border px-1 text-xs">{item.badge}</span>}
              </Command.Item>
            ))}
          </Command.Group>
        ))}
      </Command.List>
      <div className="flex justify-between border-t px-3 py-1 text-xs opacity-70">
        <span>
          <kbd>↑↓</kbd> Navigate <kbd>↵</kbd> Open <kbd>Esc</kbd> Close
        </span>
        <span>{results.length === 1 ? "1 result" : `${results.length} results`}</span>
      </div>
    </Command.Dialog>
  );
}

