import { DropdownMenu } from "radix-ui";
import { useRef, type ReactNode } from "react";

import { OVERFLOW_MENU_CONTENT } from "../../lib/ui/OverflowToolbar";

export const MENU_ITEM =
  "block w-full cursor-default rounded px-1 text-left outline-none data-[disabled]:opacity-40 data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800";

// A "⋯" menu as the toolbars' "More" one: Escape, a click outside or a choice
// closes it; after a choice the focus stays where the choice put it.
// `children` gets `choose`, which wraps an item's action.
export function EllipsisMenu({
  label,
  triggerClassName,
  width,
  children,
}: {
  label: string;
  triggerClassName: string;
  width: string;
  children: (choose: (act: () => void) => () => void) => ReactNode;
}) {
  const chosen = useRef(false);
  const choose = (act: () => void) => () => {
    chosen.current = true;
    act();
  };
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild>
        <button type="button" aria-label={label} className={triggerClassName}>
          ⋯
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="end"
          className={`${OVERFLOW_MENU_CONTENT} ${width}`}
          onCloseAutoFocus={(event) => {
            if (chosen.current) event.preventDefault();
            chosen.current = false;
          }}
        >
          {children(choose)}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
