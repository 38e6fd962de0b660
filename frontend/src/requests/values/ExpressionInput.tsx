import { createContext, useContext, useMemo, useRef, useState } from "react";

import { applyCompletion, completionAt, matchingSuggestions, oneLine, type FieldSuggestion } from "./templates";
import { buildVariableCatalog, completionsFor, entrySourceText, type VariableCatalog } from "./variableCatalog";

const EMPTY_CATALOG = buildVariableCatalog({});
const CatalogContext = createContext<VariableCatalog>(EMPTY_CATALOG);
// The request editor provides the catalogue once; every expression input
// below completes from it.
export const VariableCatalogProvider = CatalogContext.Provider;
export const useVariableCatalog = () => useContext(CatalogContext);

export interface ExpressionInputProps {
  value: string;
  onChange(text: string): void;
  label: string;
  path?: string;
  placeholder?: string;
  suggestions?: readonly FieldSuggestion[];
  catalog?: VariableCatalog;
  title?: string;
  className?: string;
}

interface Choice {
  key: string;
  label: string;
  detail: string;
  apply(): { text: string; cursor: number };
}

// A one-line input for text that may hold templates, completing variable
// names inside "${" and, for text without templates, the field's
// suggestions. Line breaks typed or pasted become one blank.
export function ExpressionInput({ value, onChange, label, path, placeholder, suggestions = [], catalog, title, className }: ExpressionInputProps) {
  const contextCatalog = useVariableCatalog();
  const variables = catalog ?? contextCatalog;
  const input = useRef<HTMLInputElement>(null);
  const [cursor, setCursor] = useState<number | null>(null);
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);

  const choices: Choice[] = useMemo(() => {
    if (!open || cursor === null) return [];
    const context = completionAt(value, cursor);
    if (context) {
      return completionsFor(variables, context.prefix).map((entry) => ({
        key: `${entry.name}\u0000${entry.sourceKind}\u0000${entry.sourceName ?? ""}`,
        label: entry.name,
        detail: entrySourceText(entry),
        apply: () => applyCompletion(value, context, entry.name),
      }));
    }
    return matchingSuggestions(value, suggestions).map((s) => ({
      key: s.value,
      label: s.label,
      detail: s.description ?? "",
      apply: () => ({ text: s.value, cursor: s.value.length }),
    }));
  }, [open, cursor, value, variables, suggestions]);

  const choose = (choice: Choice) => {
    const next = choice.apply();
    onChange(next.text);
    setOpen(false);
    requestAnimationFrame(() => input.current?.setSelectionRange(next.cursor, next.cursor));
  };

  const listId = `${path ?? label}-completions`;
  return (
    <span className={className ?? "wexl-expression"}>
      <input
        ref={input}
        role="combobox"
        aria-label={label}
        aria-expanded={choices.length > 0}
        aria-controls={listId}
        aria-autocomplete="list"
        data-field-path={path}
        placeholder={placeholder}
        title={title}
        value={value}
        onChange={(e) => {
          onChange(oneLine(e.target.value));
          setCursor(e.target.selectionStart ?? e.target.value.length);
          setOpen(true);
          setHighlight(0);
        }}
        onPaste={(e) => {
          // A text input drops pasted line breaks silently; a run of them
          // becomes one blank here instead.
          const pasted = e.clipboardData.getData("text/plain");
          if (!/[\r\n]/.test(pasted)) return;
          e.preventDefault();
          const target = e.currentTarget;
          const start = target.selectionStart ?? value.length;
          const end = target.selectionEnd ?? start;
          const insert = oneLine(pasted);
          onChange(value.slice(0, start) + insert + value.slice(end));
          setCursor(start + insert.length);
        }}
        onFocus={(e) => {
          setCursor(e.target.selectionStart ?? value.length);
          if (suggestions.length > 0) setOpen(true);
        }}
        onBlur={() => setOpen(false)}
        onKeyDown={(e) => {
          if (choices.length === 0) return;
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            const step = e.key === "ArrowDown" ? 1 : -1;
            setHighlight((h) => (h + step + choices.length) % choices.length);
          } else if ((e.key === "Enter" || e.key === "Tab") && !e.ctrlKey && !e.metaKey) {
            e.preventDefault();
            choose(choices[Math.min(highlight, choices.length - 1)]!);
          } else if (e.key === "Escape") {
            e.preventDefault();
            setOpen(false);
          }
        }}
      />
      {choices.length > 0 ? (
        <ul role="listbox" id={listId} aria-label={`${label} suggestions`}>
          {choices.map((choice, index) => (
            <li
              key={choice.key}
              role="option"
              aria-selected={index === highlight}
              onMouseDown={(e) => {
                e.preventDefault();
                choose(choice);
              }}
            >
              <span>{choice.label}</span> <span className="wexl-completion-detail">{choice.detail}</span>
            </li>
          ))}
        </ul>
      ) : null}
    </span>
  );
}
