import { Tooltip } from "radix-ui";
import { useEffect, useMemo, useRef, useState } from "react";

import { useAppStateSelector } from "../../lib/state/AppStateProvider";
import { useTableDiscoveryEntry } from "../../onboarding/entry";
import { RequestCollectionsSidebar } from "../../collections/RequestCollectionsSidebar";
import { SnapshotsSidebar } from "../../snapshots/SnapshotsSidebar";
import { DsqlSidebarSection } from "../../dsql/connections/DsqlSidebarSection";
import { useActiveTab, useTabConstructors } from "../../lib/tabs/TabProvider";
import type { TabKind } from "../../lib/tabs/types";
import { athenaTableList, athenaTree, athenaTreeKeys, dynamoGroupKeys, dynamoTableList, dynamoTree, type AthenaTreeNode } from "../../lib/state/stateRecords";

export type SidebarSection = "tables" | "collections" | "athena" | "dsql" | "snapshots";

// Tooltip text, which is also each button's accessible name.
const RAIL: { id: SidebarSection; tooltip: string; glyph: string }[] = [
  { id: "tables", tooltip: "Tables", glyph: "▦" },
  { id: "collections", tooltip: "Queries", glyph: "☰" },
  { id: "athena", tooltip: "Athena", glyph: "◈" },
  { id: "dsql", tooltip: "Aurora DSQL", glyph: "⛁" },
  { id: "snapshots", tooltip: "Snapshots", glyph: "◷" },
];

const SECTION_OF_KIND: Partial<Record<TabKind, SidebarSection>> = {
  table: "tables",
  request: "collections",
  athena: "athena",
  dsql: "dsql",
  sql: "snapshots",
};

function toggled(current: Set<string>, key: string): Set<string> {
  const next = new Set(current);
  if (!next.delete(key)) next.add(key);
  return next;
}

// The DynamoDB tables of the application state, by profile and region.
function TablesSection() {
  const databases = useAppStateSelector((s) => s.databases);
  const { activeTabId, activeTabType } = useActiveTab();
  const { newTableTab } = useTabConstructors();
  const { openDiscovery } = useTableDiscoveryEntry();
  const tables = useMemo(() => dynamoTableList(databases), [databases]);
  const tree = useMemo(() => dynamoTree(tables), [tables]);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const activeArn = activeTabType === "table" ? activeTabId : null;
  const activeRef = useRef<HTMLButtonElement | null>(null);
  // The open tab's table: its groups open, then it is scrolled into view.
  useEffect(() => {
    if (activeArn === null) return;
    const table = tables.find((t) => t.arn === activeArn);
    if (!table) return;
    const { profileKey, regionKey } = dynamoGroupKeys(table);
    setExpanded((current) => (current.has(profileKey) && current.has(regionKey) ? current : new Set([...current, profileKey, regionKey])));
  }, [activeArn, tables]);
  useEffect(() => {
    activeRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [activeArn, expanded]);
  const toggle = (key: string) => setExpanded((current) => toggled(current, key));
  const group = (key: string, label: string, depth: number) => (
    <button
      type="button"
      aria-expanded={expanded.has(key)}
      onClick={() => toggle(key)}
      className="w-full truncate rounded px-1 text-left"
      style={{ paddingLeft: depth * 10 }}
    >
      {expanded.has(key) ? "▾ " : "▸ "}
      {label}
    </button>
  );
  return (
    <div className="flex min-h-0 flex-col text-sm" data-testid="tables-section">
      <div className="flex items-center justify-between px-2 py-1">
        <h2 className="font-semibold">Tables</h2>
        <button type="button" onClick={openDiscovery} className="rounded px-1">
          <span aria-hidden="true">+</span>
          <span className="sr-only">Discover tables</span>
        </button>
      </div>
      {tables.length === 0 ? (
        <p className="px-2 text-xs opacity-70">No tables discovered.</p>
      ) : (
        <ul className="min-h-0 overflow-auto px-1">
          {tree.map((profile) => (
            <li key={profile.key}>
              {group(profile.key, profile.profile, 0)}
              {expanded.has(profile.key) && (
                <ul>
                  {profile.regions.map((region) => (
                    <li key={region.key}>
                      {group(region.key, region.region, 1)}
                      {expanded.has(region.key) && (
                        <ul>
                          {region.tables.map((table) => {
                            const active = table.arn === activeArn;
                            return (
                              <li key={table.arn}>
                                <button
                                  type="button"
                                  ref={active ? activeRef : undefined}
                                  data-testid="sidebar-table"
                                  data-table-arn={table.arn}
                                  title={table.arn}
                                  onClick={() => newTableTab(table)}
                                  aria-current={active ? "true" : undefined}
                                  className={"w-full truncate rounded px-1 text-left " + (active ? "bg-neutral-200 dark:bg-neutral-700" : "")}
                                  style={{ paddingLeft: 20 }}
                                >
                                  {table.name}
                                </button>
                              </li>
                            );
                          })}
                        </ul>
                      )}
                    </li>
                  ))}
                </ul>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function AthenaSection() {
  const athenaTables = useAppStateSelector((s) => s.athenaTables);
  const { activeTabId, activeTabType } = useActiveTab();
  const { newAthenaTab } = useTabConstructors();
  const { openDiscovery } = useTableDiscoveryEntry();
  const tables = useMemo(() => athenaTableList(athenaTables), [athenaTables]);
  const tree = useMemo(() => athenaTree(tables), [tables]);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  useEffect(() => {
    if (activeTabType !== "athena" || activeTabId === null) return;
    const table = tables.find((t) => `athena-${t.id}` === activeTabId);
    if (!table) return;
    setExpanded((current) => new Set([...current, ...athenaTreeKeys(table)]));
  }, [activeTabId, activeTabType, tables]);
  const toggle = (key: string) => setExpanded((current) => toggled(current, key));
  const renderNode = (node: AthenaTreeNode, depth: number) => {
    if (node.table) {
      const table = node.table;
      const active = activeTabId === `athena-${table.id}`;
      return (
        <li key={node.key}>
          <button
            type="button"
            onClick={() => newAthenaTab(table)}
            aria-current={active ? "true" : undefined}
            className={"w-full truncate rounded px-1 text-left " + (active ? "bg-neutral-200 dark:bg-neutral-700" : "")}
            style={{ paddingLeft: depth * 10 }}
          >
            {node.label}
          </button>
        </li>
      );
    }
    const open = expanded.has(node.key);
    return (
      <li key={node.key}>
        <button
          type="button"
          aria-expanded={open}
          onClick={() => toggle(node.key)}
          className="w-full truncate rounded px-1 text-left"
          style={{ paddingLeft: depth * 10 }}
        >
          {open ? "▾ " : "▸ "}
          {node.label}
        </button>
        {open && <ul>{node.children.map((child) => renderNode(child, depth + 1))}</ul>}
      </li>
    );
  };
  return (
    <div className="flex min-h-0 flex-col text-sm" data-testid="athena-section">
      <div className="flex items-center justify-between px-2 py-1">
        <h2 className="font-semibold">Athena</h2>
        <button type="button" onClick={openDiscovery} className="rounded px-1">
          +<span className="sr-only">Discover Athena tables</span>
        </button>
      </div>
      {tables.length === 0 ? (
        <p className="px-2 text-xs opacity-70">No Athena tables discovered.</p>
      ) : (
        <ul className="min-h-0 overflow-auto px-1">{tree.map((node) => renderNode(node, 0))}</ul>
      )}
    </div>
  );
}

// The rail of section buttons and the chosen section beside it. Sections
// other than Tables, Athena and the request collections are filled by the
// screens that own them.
export function Sidebar() {
  const [section, setSection] = useState<SidebarSection>("tables");
  const [dsqlExpanded, setDsqlExpanded] = useState<Set<string>>(() => new Set());
  const { activeTabId, activeTabType } = useActiveTab();
  useEffect(() => {
    const follow = activeTabType ? SECTION_OF_KIND[activeTabType] : undefined;
    if (follow) setSection(follow);
  }, [activeTabId, activeTabType]);
  return (
    <Tooltip.Provider delayDuration={300}>
      <div className="flex h-full min-h-0" data-testid="sidebar">
        <nav className="flex flex-col gap-1 border-r p-1" aria-label="Sidebar sections">
          {RAIL.map((entry) => (
            <Tooltip.Root key={entry.id}>
              <Tooltip.Trigger asChild>
                <button
                  type="button"
                  aria-label={entry.tooltip}
                  aria-pressed={section === entry.id}
                  onClick={() => setSection(entry.id)}
                  className={"rounded px-2 py-1 " + (section === entry.id ? "bg-neutral-200 dark:bg-neutral-700" : "")}
                >
                  {entry.glyph}
                </button>
              </Tooltip.Trigger>
              <Tooltip.Portal>
                <Tooltip.Content side="right" className="z-50 rounded bg-neutral-900 px-2 py-1 text-xs text-white">
                  {entry.tooltip}
                </Tooltip.Content>
              </Tooltip.Portal>
            </Tooltip.Root>
          ))}
        </nav>
        <div className="hidden min-w-0 flex-1 flex-col md:flex" data-section={section}>
          {section === "tables" && <TablesSection />}
          {section === "athena" && <AthenaSection />}
          {section === "collections" && <RequestCollectionsSidebar />}
          {section === "snapshots" && <SnapshotsSidebar />}
          {section === "dsql" && <DsqlSidebarSection expanded={dsqlExpanded} setExpanded={setDsqlExpanded} />}
        </div>
      </div>
    </Tooltip.Provider>
  );
}
