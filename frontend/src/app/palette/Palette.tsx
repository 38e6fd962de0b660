import { Command } from "cmdk";
import { useEffect, useMemo, useState } from "react";

import type { PaletteItemsHook } from "../../lib/area/entry";
import { buildPaletteIndex, groupResults, highlightSegments, type PaletteItem } from "./search";

// The palette's dialog and its search index: loaded on first use
// (CommandMenu.tsx), with cmdk, flexsearch and the areas' palette items.

export const ACTION_DELAY_MS = 100;

// Every area's items, in the order of the areas' palette entries; a new
// list (and index) only when one area's items changed.
function usePaletteItems(sources: readonly PaletteItemsHook[]): { items: PaletteItem[]; notices: string[] } {
  // The list of sources is fixed for the palette's life: the same hooks run
  // in the same order on every render.
  const answers = sources.map((useItems) => useItems());
  const lists = answers.map((a) => (Array.isArray(a) ? a : a.items));
  const items = useMemo(() => lists.flat(), lists);
  const notices = answers.flatMap((a) => (Array.isArray(a) ? [] : a.notices));
  const noticeKey = notices.join("\u0000");
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return { items, notices: useMemo(() => notices, [noticeKey]) };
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

export interface PaletteProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function Palette({ open, onOpenChange, sources }: PaletteProps & { sources: readonly PaletteItemsHook[] }) {
  const { items, notices } = usePaletteItems(sources);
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
      {notices.length > 0 && (
        <div role="alert" className="border-b px-3 py-2 text-xs text-amber-800 dark:text-amber-300">
          {notices.map((notice) => (
            <p key={notice}>{notice}</p>
          ))}
        </div>
      )}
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

