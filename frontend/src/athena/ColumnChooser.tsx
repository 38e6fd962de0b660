import { DropdownMenu } from "radix-ui";

import type { SqlColumn } from "../lib/sql/schema";

const ITEM = "flex cursor-default items-center gap-2 rounded px-2 py-1 text-sm outline-none data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800";

// What the button says: every column, the one chosen, or the first and how
// many more.
export function columnChoiceLabel(chosen: readonly string[]): string {
  if (chosen.length === 0) return "All Columns";
  if (chosen.length === 1) return chosen[0] as string;
  return `${chosen[0]} + ${chosen.length - 1}`;
}

// The filter's SELECT list: "All Columns" or the columns ticked, in a menu
// that stays open while the user ticks (a list box one line high showed a
// single column at a time).
export function ColumnChooser({ columns, chosen, onChange }: { columns: readonly SqlColumn[]; chosen: readonly string[]; onChange: (next: string[]) => void }) {
  const toggle = (name: string) => {
    const next = chosen.includes(name) ? chosen.filter((c) => c !== name) : [...chosen, name];
    // In the table's order, as a list box would hand them over.
    onChange(columns.map((c) => c.name).filter((c) => next.includes(c)));
  };
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild>
        <button type="button" aria-label="Columns" title="Columns" className="max-w-56 truncate rounded border bg-transparent px-2 py-1 text-sm">
          {columnChoiceLabel(chosen)} ▾
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="start" className="z-50 max-h-80 min-w-48 overflow-auto rounded border bg-white p-1 shadow dark:bg-neutral-900 dark:text-neutral-100">
          <DropdownMenu.CheckboxItem className={ITEM} checked={chosen.length === 0} onSelect={(event) => event.preventDefault()} onCheckedChange={() => onChange([])}>
            <span aria-hidden className="w-3">{chosen.length === 0 ? "✓" : ""}</span>
            All Columns
          </DropdownMenu.CheckboxItem>
          <DropdownMenu.Separator className="my-1 h-px bg-neutral-200 dark:bg-neutral-700" />
          {columns.map((column) => (
            <DropdownMenu.CheckboxItem
              key={column.name}
              className={ITEM}
              checked={chosen.includes(column.name)}
              onSelect={(event) => event.preventDefault()}
              onCheckedChange={() => toggle(column.name)}
            >
              <span aria-hidden className="w-3">{chosen.includes(column.name) ? "✓" : ""}</span>
              {column.name}
            </DropdownMenu.CheckboxItem>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
