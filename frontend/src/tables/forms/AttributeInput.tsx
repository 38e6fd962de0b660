import { useId, useMemo, useState } from "react";

import { suggestionsFor } from "../filter/suggestions";

interface Props {
  value: string;
  sources: readonly string[];
  disabled?: boolean;
  onChange: (value: string) => void;
}

// The attribute path of one filter row, typed or picked from the learned
// paths and key names.
export function AttributeInput({ value, sources, disabled, onChange }: Props) {
  const [open, setOpen] = useState(false);
  const listId = useId();
  const suggestions = useMemo(() => (open ? suggestionsFor(sources, value) : []), [open, sources, value]);
  return (
    <div className="relative flex min-w-48 items-center rounded border">
      <input
        className="min-w-0 flex-1 bg-transparent px-2 py-1 text-sm outline-none"
        placeholder="Attribute name"
        aria-label="Attribute name"
        role="combobox"
        aria-expanded={open}
        aria-controls={listId}
        aria-autocomplete="list"
        value={value}
        disabled={disabled}
        onChange={(event) => {
          onChange(event.target.value);
          setOpen(true);
        }}
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        onKeyDown={(event) => event.key === "Escape" && setOpen(false)}
      />
      <button type="button" aria-label="Clear value" className="px-1 text-neutral-500" disabled={disabled || value === ""} onClick={() => onChange("")}>
        ×
      </button>
      <button type="button" aria-label="Toggle suggestions" className="px-1 text-neutral-500" disabled={disabled} onClick={() => setOpen((current) => !current)}>
        ▾
      </button>
      {open && suggestions.length > 0 && (
        <ul
          id={listId}
          role="listbox"
          className="absolute top-full left-0 z-40 mt-1 max-h-64 w-full overflow-auto rounded border bg-white py-1 text-sm shadow-md dark:bg-neutral-900"
        >
          {suggestions.map((suggestion) => (
            <li
              key={suggestion.value}
              role="option"
              aria-selected={suggestion.value === value}
              className="cursor-pointer px-2 py-1 hover:bg-neutral-100 dark:hover:bg-neutral-800"
              // Chosen before the input loses focus and closes the list.
              onMouseDown={(event) => {
                event.preventDefault();
                onChange(suggestion.value);
                setOpen(false);
              }}
            >
              {suggestion.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
