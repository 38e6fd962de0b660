import { useEffect, useRef } from "react";

import { useTabs } from "./TabProvider";
import type { Tab, TabKind } from "./types";

const ICONS: Record<TabKind, string> = {
  table: "▦", // DynamoDB table
  sql: "◴", // snapshot
  athena: "◭",
  dsql: "⛁",
  request: "⇄",
  settings: "⚙",
};

function closeTitle(tab: Tab): { title: string; label: string; disabled: boolean } {
  if (tab.type === "request" && tab.wexlRunning === true) {
    return {
      title: "Cancel the request or wait for its run to finish before closing.",
      label: `Cancel ${tab.label}'s run before closing`,
      disabled: true,
    };
  }
  return { title: `Close ${tab.label}`, label: `Close ${tab.label}`, disabled: false };
}

// One entry per open tab in list order, with the tab count at the right;
// hidden when no tab is open.
export function TabStrip() {
  const { tabs, activeTabId, setActiveTab, requestCloseTab } = useTabs();
  const activeRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    activeRef.current?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [activeTabId]);
  if (tabs.length === 0) return null;
  return (
    // Tab ids and labels name tables and ARNs: kept out of automatic capture.
    <div className="ph-no-capture flex h-9 items-stretch border-b border-slate-200 bg-slate-100 text-sm dark:border-neutral-700 dark:bg-neutral-900" data-testid="tab-strip">
      <div role="tablist" className="flex min-w-0 flex-1 overflow-x-auto">
        {tabs.map((tab) => {
          const active = tab.id === activeTabId;
          const close = closeTitle(tab);
          return (
            <div
              key={tab.id}
              ref={active ? activeRef : undefined}
              role="tab"
              aria-selected={active}
              data-tab-id={tab.id}
              className={`group flex w-[200px] min-w-[100px] shrink items-center gap-1.5 border-r border-slate-200 px-2 dark:border-neutral-700 ${
                active ? "border-b-2 border-b-sky-600 bg-white dark:bg-neutral-950" : "hover:bg-slate-50 dark:hover:bg-neutral-800"
              }`}
            >
              <button type="button" className="flex min-w-0 flex-1 items-center gap-1.5 text-left" onClick={() => setActiveTab(tab.id)}>
                <span aria-hidden="true" className="text-slate-500">
                  {ICONS[tab.type]}
                </span>
                <span className="truncate">{tab.label}</span>
              </button>
              <button
                type="button"
                className="rounded px-1 text-slate-500 hover:bg-slate-200 disabled:opacity-40"
                title={close.title}
                aria-label={close.label}
                disabled={close.disabled}
                onClick={() => void requestCloseTab(tab.id)}
              >
                ×
              </button>
            </div>
          );
        })}
      </div>
      <div className="flex items-center px-3 text-xs text-slate-500" data-testid="tab-count">
        {tabs.length === 1 ? "1 tab" : `${tabs.length} tabs`}
      </div>
    </div>
  );
}
