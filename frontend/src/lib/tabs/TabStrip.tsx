import { DropdownMenu } from "radix-ui";
import { useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";

import { fittingCount } from "../ui/overflow";
import { OVERFLOW_MENU_CONTENT, OVERFLOW_MENU_ITEM } from "../ui/OverflowToolbar";
import type { TabName } from "./names";
import { stripStart } from "./stripWindow";
import { useTabs } from "./TabProvider";
import { useTabNames, useTabNotes } from "./tabNotes";
import type { Tab, TabKind } from "./types";

const ICONS: Record<TabKind, string> = {
  table: "▦", // DynamoDB table
  sql: "◴", // snapshot
  athena: "◭",
  dsql: "⛁",
  request: "⇄",
  settings: "⚙",
};

// A tab entry is 100 to 200 pixels wide; as many as fit at their narrowest
// are shown.
const TAB_MIN_WIDTH = 100;

// The menu button keeps its size while hidden, so it can be measured.
const HIDDEN = "pointer-events-none invisible absolute top-0 left-0";

function closeTitle(tab: Tab, name: string): { title: string; label: string; disabled: boolean } {
  if (tab.type === "request" && tab.wexlRunning === true) {
    return {
      title: "Cancel the request or wait for its run to finish before closing.",
      label: `Cancel ${name}'s run before closing`,
      disabled: true,
    };
  }
  return { title: `Close ${name}`, label: `Close ${name}`, disabled: false };
}

// What the strip and its menu say of one tab: the name shown, the hover
// with the whole name, where it points and the work it holds, and the
// accessible name.
interface Shown {
  name: TabName;
  work: readonly string[];
  title: string;
  label: string;
}

function shownOf(name: TabName, work: readonly string[]): Shown {
  return {
    name,
    work,
    title: [name.title, ...work].join("\n"),
    label: work.length > 0 ? `${name.full}, ${work.join(", ")}` : name.full,
  };
}

// The tab's icon, its name (with what tells it apart from same-named tabs)
// and the mark of the work it holds.
function TabText({ tab, shown }: { tab: Tab; shown: Shown }) {
  return (
    <>
      <span aria-hidden="true" className="text-slate-500">
        {ICONS[tab.type]}
      </span>
      <span className="min-w-0 truncate">{shown.name.label}</span>
      {/* What tells the tab apart gives way first, to a few characters; then the name. */}
      {shown.name.qualifier !== "" && <span className="min-w-[4ch] shrink-[1000] truncate text-xs text-slate-500 dark:text-neutral-400">{shown.name.qualifier}</span>}
      {shown.work.length > 0 && (
        <span aria-hidden="true" data-tab-work className="shrink-0 text-[0.6rem] leading-none text-amber-600 dark:text-amber-400">
          ●
        </span>
      )}
    </>
  );
}

// One entry per open tab in list order, with the tab count at the right;
// hidden when no tab is open. It never scrolls (a scroll bar over the tabs
// would take their clicks): the tabs that do not fit are offered in a
// "More" menu, and the run shown always holds the active tab, or the one
// the keyboard is on. The strip is one stop of the Tab key, on one tab at a
// time: the arrow keys, Home and End move over every open tab, Enter or
// Space selects the tab the focus is on and Delete closes it, asking what
// its close button asks; the close buttons are for the pointer.
export function TabStrip() {
  const { tabs, activeTabId, setActiveTab, requestCloseTab } = useTabs();
  const notes = useTabNotes();
  const areaRef = useRef<HTMLDivElement | null>(null);
  const moreRef = useRef<HTMLButtonElement | null>(null);
  const menuRef = useRef<HTMLDivElement | null>(null);
  const tabRefs = useRef(new Map<string, HTMLDivElement>());
  // The width the tabs and the menu button share; null before it is known.
  const [room, setRoom] = useState<number | null>(null);
  const [focusId, setFocusId] = useState<string | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const startRef = useRef(0);
  const moveFocus = useRef(false);

  useLayoutEffect(() => {
    const area = areaRef.current;
    if (!area) return;
    const measure = () => setRoom(area.clientWidth > 0 ? area.clientWidth : null);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(area);
    return () => observer.disconnect();
  }, [tabs.length === 0]);

  const names = useTabNames(tabs);
  const shownById = useMemo(
    () => new Map(tabs.map((tab) => [tab.id, shownOf(names.get(tab.id)!, notes.work.get(tab.id) ?? [])])),
    [tabs, names, notes.work],
  );

  const anchorId = focusId !== null && tabs.some((tab) => tab.id === focusId) ? focusId : activeTabId;
  const fit =
    room === null ? tabs.length : fittingCount({ widths: tabs.map(() => TAB_MIN_WIDTH), gap: 0, menuWidth: moreRef.current?.offsetWidth ?? 0, available: room });
  const start = stripStart({ count: tabs.length, fit, anchor: tabs.findIndex((tab) => tab.id === anchorId), start: startRef.current });
  startRef.current = start;
  const shown = tabs.slice(start, start + Math.max(1, fit));
  const hidden = tabs.filter((tab) => !shown.includes(tab));
  const rovingId = shown.some((tab) => tab.id === anchorId) ? anchorId : shown[0]?.id;
  const rovingRef = useRef(rovingId);
  rovingRef.current = rovingId;

  // The keyboard's tab takes the focus once it is drawn.
  useLayoutEffect(() => {
    if (!moveFocus.current || focusId === null) return;
    moveFocus.current = false;
    tabRefs.current.get(focusId)?.focus();
  }, [focusId, start]);

  if (tabs.length === 0) return null;

  // Closes a tab the keyboard was on. Once the tab (and any question it
  // asked) is gone, a focus left on nothing goes back into the strip (or
  // the menu, while it is open), so the keyboard can go on from there.
  const closeByKey = (tab: Tab) => {
    if (tab.type === "request" && tab.wexlRunning === true) return;
    setFocusId(null);
    void requestCloseTab(tab.id).finally(() =>
      setTimeout(() => {
        const focused = document.activeElement;
        if (focused !== null && focused !== document.body) return;
        const item = menuRef.current?.querySelector<HTMLElement>('[role="menuitem"]');
        if (item) item.focus();
        else if (rovingRef.current) tabRefs.current.get(rovingRef.current)?.focus();
      }, 0),
    );
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>, tab: Tab) => {
    // Keys on a close button a click left the focus on are its own.
    if ((event.target as Element).closest("[data-tab-close]")) return;
    const index = tabs.indexOf(tab);
    const to =
      event.key === "ArrowRight" ? (index + 1) % tabs.length
      : event.key === "ArrowLeft" ? (index - 1 + tabs.length) % tabs.length
      : event.key === "Home" ? 0
      : event.key === "End" ? tabs.length - 1
      : null;
    if (to !== null) {
      event.preventDefault();
      moveFocus.current = true;
      setFocusId(tabs[to]!.id);
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      setActiveTab(tab.id);
    } else if (event.key === "Delete") {
      event.preventDefault();
      closeByKey(tab);
    }
  };

  return (
    // Tab ids and labels name tables and ARNs: kept out of automatic capture.
    <div className="ph-no-capture flex h-9 items-stretch border-b border-slate-200 bg-slate-100 text-sm dark:border-neutral-700 dark:bg-neutral-900" data-testid="tab-strip">
      <div ref={areaRef} className="relative flex min-w-0 flex-1 overflow-hidden">
        <div
          role="tablist"
          aria-label="Open tabs"
          className="flex min-w-0 flex-1"
          onBlur={(event) => {
            // Once the focus leaves the strip, the run follows the active tab
            // again (not while the keyboard moves it to a tab being drawn).
            if (!moveFocus.current && !event.currentTarget.contains(event.relatedTarget as Node | null)) setFocusId(null);
          }}
        >
          {shown.map((tab) => {
            const active = tab.id === activeTabId;
            const about = shownById.get(tab.id)!;
            const close = closeTitle(tab, about.name.full);
            return (
              <div
                key={tab.id}
                ref={(element) => {
                  if (element) tabRefs.current.set(tab.id, element);
                  else tabRefs.current.delete(tab.id);
                }}
                role="tab"
                aria-selected={active}
                aria-label={about.label}
                title={about.title}
                tabIndex={tab.id === rovingId ? 0 : -1}
                data-tab-id={tab.id}
                onClick={() => setActiveTab(tab.id)}
                onFocus={(event) => {
                  if (!(event.target as Element).closest("[data-tab-close]")) setFocusId(tab.id);
                }}
                onKeyDown={(event) => onKeyDown(event, tab)}
                className={`group flex w-[200px] min-w-[100px] shrink cursor-default items-center gap-1.5 border-r border-slate-200 px-2 outline-none focus-visible:ring-2 focus-visible:ring-sky-500 focus-visible:ring-inset dark:border-neutral-700 ${
                  active ? "border-b-2 border-b-sky-600 bg-white dark:bg-neutral-950" : "hover:bg-slate-50 dark:hover:bg-neutral-800"
                }`}
              >
                <button type="button" tabIndex={-1} className="flex min-w-0 flex-1 items-center gap-1.5 self-stretch text-left">
                  <TabText tab={tab} shown={about} />
                </button>
                <button
                  type="button"
                  tabIndex={-1}
                  data-tab-close
                  className="rounded px-1 text-slate-500 hover:bg-slate-200 disabled:opacity-40"
                  title={close.title}
                  aria-label={close.label}
                  disabled={close.disabled}
                  onClick={(event) => {
                    event.stopPropagation();
                    void requestCloseTab(tab.id);
                  }}
                >
                  ×
                </button>
              </div>
            );
          })}
        </div>
        <DropdownMenu.Root modal={false} open={menuOpen && hidden.length > 0} onOpenChange={setMenuOpen}>
          <DropdownMenu.Trigger asChild>
            <button
              ref={moreRef}
              type="button"
              title="More open tabs"
              aria-label={`More tabs (${hidden.length})`}
              aria-hidden={hidden.length === 0 || undefined}
              tabIndex={hidden.length === 0 ? -1 : undefined}
              className={`shrink-0 border-r border-slate-200 px-2 whitespace-nowrap text-slate-600 hover:bg-slate-50 aria-expanded:bg-white dark:border-neutral-700 dark:text-neutral-300 dark:hover:bg-neutral-800 ${hidden.length === 0 ? HIDDEN : ""}`}
            >
              {hidden.length} more <span aria-hidden>▾</span>
            </button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content ref={menuRef} align="end" className={OVERFLOW_MENU_CONTENT}>
              {hidden.map((tab) => {
                const about = shownById.get(tab.id)!;
                const close = closeTitle(tab, about.name.full);
                return (
                  <DropdownMenu.Item
                    key={tab.id}
                    data-tab-id={tab.id}
                    aria-label={about.label}
                    title={about.title}
                    className={`${OVERFLOW_MENU_ITEM} max-w-[28rem]`}
                    onSelect={() => {
                      // The run shown moves to the chosen tab, not the one the focus was on.
                      setFocusId(null);
                      setActiveTab(tab.id);
                    }}
                    onKeyDown={(event) => {
                      if (event.key !== "Delete") return;
                      event.preventDefault();
                      closeByKey(tab);
                    }}
                  >
                    <TabText tab={tab} shown={about} />
                    <button
                      type="button"
                      tabIndex={-1}
                      data-tab-close
                      className="ml-auto shrink-0 rounded px-1 text-slate-500 hover:bg-slate-200 disabled:opacity-40 dark:hover:bg-neutral-700"
                      title={close.title}
                      aria-label={close.label}
                      disabled={close.disabled}
                      onClick={(event) => {
                        // Closes the tab, not the menu: the item is not chosen.
                        event.stopPropagation();
                        event.preventDefault();
                        void requestCloseTab(tab.id);
                      }}
                    >
                      ×
                    </button>
                  </DropdownMenu.Item>
                );
              })}
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      </div>
      <div className="flex items-center px-3 text-xs text-slate-500" data-testid="tab-count">
        {tabs.length === 1 ? "1 tab" : `${tabs.length} tabs`}
      </div>
    </div>
  );
}
