import { useIsFetching } from "@tanstack/react-query";
import { DropdownMenu } from "radix-ui";
import { useEffect, useMemo, useState } from "react";

import type { TitleBarItemEntry } from "../../lib/area/entry";
import { useTabs } from "../../lib/tabs/TabProvider";
import type { Tab } from "../../lib/tabs/types";
import { useTheme, type Theme } from "../../lib/theme/ThemeProvider";
import { COMFORTABLE_ROW_HEIGHT, COMPACT_ROW_HEIGHT, setRowDensity, useRowHeight, type RowDensity } from "../../lib/grid/rowHeight";
import { SearchIcon } from "../../lib/ui/icons";
import { useCommandMenu } from "../palette/CommandMenu";
import { tabKinds, titleBarItems } from "../contributions";
import { useShortcutsDialog } from "./ShortcutsDialog";

export const SPINNER_HIDE_DELAY_MS = 350;

// Shows at once while `busy`, hides 350 ms after it last was.
export function useLingering(busy: boolean, delay = SPINNER_HIDE_DELAY_MS): boolean {
  const [shown, setShown] = useState(busy);
  useEffect(() => {
    if (busy) {
      setShown(true);
      return;
    }
    const timer = setTimeout(() => setShown(false), delay);
    return () => clearTimeout(timer);
  }, [busy, delay]);
  return busy || shown;
}

// The theme and the data grids' row height.
function ThemeMenu() {
  const { setTheme } = useTheme();
  // What the table grids draw with now (they were designed with 40 px rows).
  const rowHeight = useRowHeight(COMFORTABLE_ROW_HEIGHT);
  const densities: [RowDensity, string][] = [
    ["compact", "Compact rows"],
    ["comfortable", "Comfortable rows"],
  ];
  const choices: [Theme, string][] = [
    ["light", "Light"],
    ["dark", "Dark"],
    ["system", "System"],
  ];
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger aria-label="Toggle theme" className="rounded px-2 py-1 text-sm">
        ◐
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" className="z-50 rounded border bg-white p-1 shadow dark:bg-neutral-900 dark:text-neutral-100">
          {choices.map(([theme, label]) => (
            <DropdownMenu.Item key={theme} onSelect={() => setTheme(theme)} className="cursor-default rounded px-2 py-1 text-sm outline-none data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800">
              {label}
            </DropdownMenu.Item>
          ))}
          <DropdownMenu.Separator className="my-1 h-px bg-neutral-200 dark:bg-neutral-700" />
          <DropdownMenu.Label className="px-2 py-1 text-xs text-neutral-500 dark:text-neutral-400">Row height</DropdownMenu.Label>
          <DropdownMenu.RadioGroup value={rowHeight === COMPACT_ROW_HEIGHT ? "compact" : "comfortable"} onValueChange={(next) => setRowDensity(next as RowDensity)}>
            {densities.map(([density, label]) => (
              <DropdownMenu.RadioItem
                key={density}
                value={density}
                className="flex cursor-default items-center gap-2 rounded px-2 py-1 text-sm outline-none data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800"
              >
                <span className="w-3" aria-hidden>
                  <DropdownMenu.ItemIndicator>✓</DropdownMenu.ItemIndicator>
                </span>
                {label}
              </DropdownMenu.RadioItem>
            ))}
          </DropdownMenu.RadioGroup>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

// The items of one slot the tab in focus shows.
function Items({ slot, tab }: { slot: TitleBarItemEntry["slot"]; tab: Tab | null }) {
  const kind = tab ? tabKinds.get(tab.type) : undefined;
  return (
    <>
      {titleBarItems.map(({ slot: itemSlot, shows, Item }, index) =>
        itemSlot === slot && (shows?.(tab, kind) ?? true) ? <Item key={index} tab={tab} /> : null,
      )}
    </>
  );
}

export function TitleBar() {
  const { tabs, activeTabId } = useTabs();
  const tab = useMemo(() => tabs.find((t) => t.id === activeTabId) ?? null, [tabs, activeTabId]);
  const kind = tab ? tabKinds.get(tab.type) : undefined;
  const fetching = useIsFetching({ predicate: (query) => tab !== null && kind?.loading?.(query.queryKey, tab) === true });
  const spinning = useLingering(fetching > 0);
  const Title = kind?.Title;
  const { openCommandMenu } = useCommandMenu();
  const { openShortcuts } = useShortcutsDialog();
  return (
    <header
      className="flex h-10 shrink-0 items-center gap-2 border-b pr-2 pl-[70px] text-sm select-none"
      data-testid="title-bar"
      style={{ WebkitAppRegion: "drag" } as React.CSSProperties}
    >
      <span className="flex items-center gap-1 font-semibold">
        <img src="/corvabel.svg" alt="" className="h-4 w-4" onError={(e) => (e.currentTarget.hidden = true)} />
        Corvabel
      </span>
      <div className="flex min-w-0 flex-1 items-center justify-center gap-2" data-testid="title-centre">
        {spinning && <span className="animate-spin" aria-label="Loading" role="status">◌</span>}
        <span className="truncate">{!tab ? <Items slot="title" tab={null} /> : Title ? <Title tab={tab} /> : tab.label}</span>
        <Items slot="centre" tab={tab} />
      </div>
      <Items slot="end" tab={tab} />
      <button type="button" aria-label="Open search" onClick={openCommandMenu} className="rounded px-2 py-1">
        <SearchIcon />
      </button>
      <button type="button" aria-label="Open shortcuts" onClick={openShortcuts} className="rounded px-2 py-1">
        ⌨
      </button>
      <ThemeMenu />
      <Items slot="actions" tab={tab} />
    </header>
  );
}
