import { useEffect, useMemo, useRef, useState } from "react";

import type { SidebarSectionProps } from "../lib/area/entry";
import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { dynamoGroupKeys, dynamoTableList, dynamoTree } from "../lib/state/stateRecords";
import { tableTabId } from "../lib/tabs/ids";
import { useActiveTab, useTabConstructors } from "../lib/tabs/TabProvider";

function toggled(current: Set<string>, key: string): Set<string> {
  const next = new Set(current);
  if (!next.delete(key)) next.add(key);
  return next;
}

// The DynamoDB tables of the application state, by profile and region.
export function TablesSection({ actions }: SidebarSectionProps) {
  const databases = useAppStateSelector((s) => s.databases);
  const { activeTabId, activeTabType } = useActiveTab();
  const { newTableTab } = useTabConstructors();
  const tables = useMemo(() => dynamoTableList(databases), [databases]);
  const tree = useMemo(() => dynamoTree(tables), [tables]);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  // The active table tab's id, which names its profile and table.
  const activeId = activeTabType === "table" ? activeTabId : null;
  const activeRef = useRef<HTMLButtonElement | null>(null);
  // The open tab's table: its groups open, then it is scrolled into view.
  useEffect(() => {
    if (activeId === null) return;
    const table = tables.find((t) => tableTabId(t.profile, t.arn) === activeId);
    if (!table) return;
    const { profileKey, regionKey } = dynamoGroupKeys(table);
    setExpanded((current) => (current.has(profileKey) && current.has(regionKey) ? current : new Set([...current, profileKey, regionKey])));
  }, [activeId, tables]);
  useEffect(() => {
    activeRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [activeId, expanded]);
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
        {actions}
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
                            const active = tableTabId(table.profile, table.arn) === activeId;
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
