import { useEffect, useMemo, useState } from "react";

import type { SidebarSectionProps } from "../lib/area/entry";
import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { athenaTableList, athenaTree, athenaTreeKeys, type AthenaTreeNode } from "../lib/state/stateRecords";
import { useActiveTab, useTabConstructors } from "../lib/tabs/TabProvider";

function toggled(current: Set<string>, key: string): Set<string> {
  const next = new Set(current);
  if (!next.delete(key)) next.add(key);
  return next;
}

// The Athena tables of the application state, as a tree.
export function AthenaSection({ actions }: SidebarSectionProps) {
  const athenaTables = useAppStateSelector((s) => s.athenaTables);
  const { activeTabId, activeTabType } = useActiveTab();
  const { newAthenaTab } = useTabConstructors();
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
        {actions}
      </div>
      {tables.length === 0 ? (
        <p className="px-2 text-xs opacity-70">No Athena tables discovered.</p>
      ) : (
        <ul className="min-h-0 overflow-auto px-1">{tree.map((node) => renderNode(node, 0))}</ul>
      )}
    </div>
  );
}
