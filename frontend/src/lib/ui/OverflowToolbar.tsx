import { DropdownMenu } from "radix-ui";
import { Fragment, useLayoutEffect, useRef, useState, type ReactNode } from "react";

import { fittingCount } from "./overflow";

export interface OverflowControl {
  key: string;
  // The control as it stands in the row.
  control: ReactNode;
  // The same control as entries of the overflow menu (menu items of
  // radix-ui's DropdownMenu).
  menuEntry: ReactNode;
  // Never moved into the menu: the others go first, whatever their place.
  keep?: boolean;
}

export interface OverflowToolbarProps {
  label: string;
  // Hidden from the end into the "More" menu when the row is too narrow.
  controls: readonly OverflowControl[];
  // Always shown, at the row's right end.
  trailing?: ReactNode;
  className?: string;
  menuButtonClassName: string;
  menuItemClassName: string;
}

// The look of the "More" menu, for the menus of the controls to match.
export const OVERFLOW_MENU_CONTENT = "z-50 max-h-96 min-w-48 overflow-auto rounded border bg-white p-1 text-sm shadow dark:bg-neutral-900";
export const OVERFLOW_MENU_ITEM =
  "flex cursor-default items-center gap-2 rounded px-2 py-1 outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800";

// A hidden control keeps its size (so it can be measured) but takes no room
// in the row, no pointer and no focus.
const HIDDEN = "pointer-events-none invisible absolute top-0 left-0";

// A toolbar that stays one line at any width without a scroll bar: the
// controls that do not fit beside the trailing part are hidden from the end
// (those to keep stay) and offered in a "More" menu instead.
export function OverflowToolbar({ label, controls, trailing, className = "", menuButtonClassName, menuItemClassName }: OverflowToolbarProps) {
  const rowRef = useRef<HTMLDivElement>(null);
  const moreRef = useRef<HTMLButtonElement>(null);
  const trailingRef = useRef<HTMLDivElement>(null);
  const controlRefs = useRef(new Map<string, HTMLDivElement>());
  const [shown, setShown] = useState(controls.length);
  const keys = controls.map((entry) => entry.key);

  const measure = () => {
    const row = rowRef.current;
    if (!row) return;
    const style = getComputedStyle(row);
    const gap = parseFloat(style.columnGap) || 0;
    const padding = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
    const trailingWidth = trailingRef.current?.offsetWidth ?? 0;
    const available = row.clientWidth - padding - (trailingWidth > 0 ? trailingWidth + gap : 0);
    const widths = keys.map((key) => controlRefs.current.get(key)?.offsetWidth ?? 0);
    const kept = widths.filter((_, index) => controls[index]?.keep === true).reduce((sum, width) => sum + width + gap, 0);
    const movable = widths.filter((_, index) => controls[index]?.keep !== true);
    const next = fittingCount({ widths: movable, gap, menuWidth: moreRef.current?.offsetWidth ?? 0, available: available - kept });
    setShown((before) => (before === next ? before : next));
  };
  const latestMeasure = useRef(measure);
  latestMeasure.current = measure;

  // Labels change with the state shown (a badge, "Hide Filters"): measured
  // after every render, before the browser paints.
  useLayoutEffect(() => latestMeasure.current());

  // The row's width, a control's (fonts arriving) or the trailing part's.
  const keyList = keys.join("\n");
  useLayoutEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => latestMeasure.current());
    for (const element of [rowRef.current, trailingRef.current, moreRef.current, ...controlRefs.current.values()]) {
      if (element) observer.observe(element);
    }
    return () => observer.disconnect();
  }, [keyList]);

  // The movable controls past the first `shown` of them are in the menu.
  const hiddenKeys = new Set(
    controls
      .filter((entry) => entry.keep !== true)
      .slice(shown)
      .map((entry) => entry.key),
  );
  const overflow = controls.filter((entry) => hiddenKeys.has(entry.key));
  return (
    <div ref={rowRef} role="toolbar" aria-label={label} className={`relative flex items-center overflow-hidden whitespace-nowrap ${className}`}>
      {controls.map((entry) => (
        <div
          key={entry.key}
          ref={(element) => {
            if (element) controlRefs.current.set(entry.key, element);
            else controlRefs.current.delete(entry.key);
          }}
          aria-hidden={hiddenKeys.has(entry.key) || undefined}
          data-overflow-hidden={hiddenKeys.has(entry.key) || undefined}
          className={hiddenKeys.has(entry.key) ? HIDDEN : "flex shrink-0 items-center"}
        >
          {entry.control}
        </div>
      ))}
      <DropdownMenu.Root modal={false}>
        <DropdownMenu.Trigger asChild>
          <button
            ref={moreRef}
            type="button"
            title="More toolbar controls"
            aria-hidden={overflow.length === 0 || undefined}
            tabIndex={overflow.length === 0 ? -1 : undefined}
            className={`${menuButtonClassName} shrink-0 ${overflow.length === 0 ? HIDDEN : ""}`}
          >
            More <span aria-hidden>▾</span>
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content align="start" className={OVERFLOW_MENU_CONTENT}>
            {overflow.map((entry) => (
              <Fragment key={entry.key}>{entry.menuEntry}</Fragment>
            ))}
            {overflow.length === 0 && <DropdownMenu.Item className={menuItemClassName} disabled>Every control is shown</DropdownMenu.Item>}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
      {trailing !== undefined && (
        <div ref={trailingRef} className="ml-auto flex shrink-0 items-center gap-[inherit]">
          {trailing}
        </div>
      )}
    </div>
  );
}
