import { useEffect, useRef, useState } from "react";

import { useInputError } from "./inputErrors";
import { decimalTextError, floatDisplay, floatText, integerTextError } from "./numbers";

export type NumberKind = "integer" | "float" | "decimal";

export interface NumberInputProps {
  kind: NumberKind;
  // The stored payload: the text of an integer or decimal, a float's number,
  // or undefined when the field is not set.
  value: string | number | undefined;
  label: string;
  path: string;
  onValue(value: string | number): void;
  placeholder?: string;
  // The stored value is a default the user did not enter: the input starts
  // empty with the value as its placeholder, until the user types or the
  // value changes from outside.
  blank?: boolean;
}

const shown = (value: string | number | undefined) => (value === undefined ? "" : typeof value === "number" ? floatDisplay(value) : value);

function check(kind: NumberKind, text: string): { value: string | number } | { error: string } {
  if (kind === "float") return floatText(text);
  const error = kind === "integer" ? integerTextError(text) : decimalTextError(text);
  return error === undefined ? { value: text.trim() } : { error };
}

// A number typed as text. Invalid text stays in the input with its error and
// the stored value is left as it was; the text counts as pending while it
// differs from what is stored.
export function NumberInput({ kind, value, label, path, onValue, placeholder, blank = false }: NumberInputProps) {
  const [text, setText] = useState(() => (blank ? "" : shown(value)));
  const [defaultShown, setDefaultShown] = useState(blank);
  const lastSent = useRef(value);
  useEffect(() => {
    // A value changed from outside replaces the text; our own echo does not.
    if (value !== lastSent.current) {
      lastSent.current = value;
      setDefaultShown(blank);
      setText(blank ? "" : shown(value));
    }
  }, [value, blank]);
  // An empty input over a default stands for that default: no error, nothing pending.
  const overDefault = defaultShown && text === "";
  const result = check(kind, text);
  const error = "error" in result && !(text === "" && value === undefined) && !overDefault ? result.error : undefined;
  const pending = text !== shown(value) && !overDefault;
  useInputError(error, pending && error !== undefined, path);
  return (
    <span className="wexl-number">
      <input
        aria-label={label}
        aria-invalid={error !== undefined}
        data-field-path={path}
        inputMode={kind === "integer" ? "numeric" : "decimal"}
        placeholder={overDefault ? shown(value) : placeholder}
        value={text}
        onChange={(event) => {
          const next = event.target.value;
          setDefaultShown(false);
          setText(next);
          const read = check(kind, next);
          if ("value" in read) {
            lastSent.current = read.value;
            onValue(read.value);
          }
        }}
      />
      {error !== undefined ? (
        <span role="alert" className="wexl-input-error">
          {error}
        </span>
      ) : null}
    </span>
  );
}
