import { Tooltip } from "radix-ui";
import { useEffect, useMemo, useState } from "react";

import { useAppStateSelector } from "../../app/state/AppStateProvider";
import { useTableDiscoveryEntry } from "../../features/home/Home";
import { useActiveTab, useTabConstructors } from "../tabs/TabProvider";
import type { TabKind } from "../tabs/types";
import { athenaTableList, athenaTree, athenaTreeKeys, type AthenaTreeNode } from "./stateRecords";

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
  const toggle = (key: string) =>
    setExpanded((current) => {
      const next = new Set(current);
      if (!next.delete(key)) next.add(key);
      return next;
    });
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
// other than Athena are filled by the screens that own them.
export function Sidebar() {
  const [section, setSection] = useState<SidebarSection>("tables");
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
          {section === "athena" && <AthenaSection />}
        </div>
      </div>
    </Tooltip.Provider>
  );
}
