import { useId, useMemo, useRef, useState } from "react";

import type { RegionEntry } from "./importModel";

export const NO_MATCHING_REGIONS = "No matching regions.";

// Regions whose code or name holds the text, case aside.
export function matchingRegions(regions: readonly RegionEntry[], text: string): RegionEntry[] {
  const q = text.trim().toLowerCase();
  if (q === "") return [...regions];
  return regions.filter((r) => r.code.toLowerCase().includes(q) || r.name.toLowerCase().includes(q));
}

interface RegionComboboxProps {
  label: string;
  value: string;
  regions: readonly RegionEntry[];
  placeholder: string;
  className: string;
  onChange: (value: string) => void;
}

// A region field with a searchable list of the catalogue: typing filters it
// by code or name, and a text that matches no region is offered as a value
// of its own (a region newer than the catalogue still works).
export function RegionCombobox({ label, value, regions, placeholder, className, onChange }: RegionComboboxProps) {
  const listId = useId();
  const [open, setOpen] = useState(false);
  // What was typed since the list opened; opening shows every region.
  const [query, setQuery] = useState<string | null>(null);
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement | null>(null);
  const matches = useMemo(() => matchingRegions(regions, query ?? ""), [regions, query]);
  const typed = (query ?? "").trim();
  const options: Array<{ value: string; label: string }> = [
    ...matches.map((r) => ({ value: r.code, label: `${r.code} - ${r.name}` })),
    ...(matches.length === 0 && typed !== "" ? [{ value: typed, label: typed }] : []),
  ];
  const show = (next: boolean) => {
    setOpen(next);
    setQuery(null);
    setActive(0);
  };
  const choose = (next: string) => {
    onChange(next);
    show(false);
  };
  const optionId = (i: number) => `${listId}-${i}`;
  return (
    <div className="relative">
      <input
        ref={input}
        role="combobox"
        aria-label={label}
        aria-expanded={open}
        aria-controls={listId}
        aria-autocomplete="list"
        {...(open && options[active] ? { "aria-activedescendant": optionId(active) } : {})}
        className={className}
        placeholder={placeholder}
        value={value}
        onFocus={() => !open && show(true)}
        onClick={() => !open && show(true)}
        onBlur={() => setOpen(false)}
        onChange={(event) => {
          onChange(event.target.value);
          setOpen(true);
          setQuery(event.target.value);
          setActive(0);
        }}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown" || event.key === "ArrowUp") {
            event.preventDefault();
            if (!open) {
              show(true);
              return;
            }
            const step = event.key === "ArrowDown" ? 1 : -1;
            setActive((i) => (options.length === 0 ? 0 : (i + step + options.length) % options.length));
          } else if (event.key === "Enter" && open && options[active]) {
            event.preventDefault();
            choose(options[active]!.value);
          } else if (event.key === "Escape" && open) {
            event.preventDefault();
            event.stopPropagation();
            show(false);
          }
        }}
      />
      {open && (
        <ul
          id={listId}
          role="listbox"
          aria-label={label}
          className="absolute z-20 mt-1 max-h-64 w-full overflow-auto rounded border bg-white py-1 text-sm shadow dark:bg-neutral-900"
        >
          {matches.length === 0 && <li className="px-2 py-1 text-neutral-500" role="presentation">{NO_MATCHING_REGIONS}</li>}
          {options.map((option, i) => (
            <li
              key={option.value}
              id={optionId(i)}
              role="option"
              aria-selected={i === active}
              className={`cursor-default px-2 py-1 ${i === active ? "bg-neutral-100 dark:bg-neutral-800" : ""}`}
              // Chosen before the input's blur closes the list.
              onMouseDown={(event) => {
                event.preventDefault();
                choose(option.value);
              }}
              onMouseEnter={() => setActive(i)}
            >
              {option.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
