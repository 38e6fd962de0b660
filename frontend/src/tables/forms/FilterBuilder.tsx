import { useEffect, useRef, useState } from "react";

import { buildFilterExpression } from "../filter/expression";
import { BOOLEAN_OPERATORS, newRow, normaliseRows, OPERATORS, splitInValues, VALUE_TYPES, withValueType } from "../filter/rows";
import type { FilterCondition, FilterExpression, FilterOperator, ValueType } from "../../lib/ipc/types/tables";
import { AttributeInput } from "./AttributeInput";

interface Props {
  mode: "query" | "scan";
  suggestions: readonly string[];
  validationMessage: string | null;
  rows: readonly FilterCondition[];
  onChange: (rows: FilterCondition[], expression: FilterExpression | undefined) => void;
}

const control = "rounded border bg-transparent px-2 py-1 text-sm disabled:opacity-50";

// Rows of conditions that become one DynamoDB filter; every change reports
// the normalised rows with the expression built from them.
export function FilterBuilder({ mode, suggestions, validationMessage, rows, onChange }: Props) {
  const report = (next: readonly FilterCondition[]) => {
    const normal = normaliseRows(next);
    onChange([...normal], buildFilterExpression(normal));
  };
  const onChangeRef = useRef(report);
  onChangeRef.current = report;
  useEffect(() => {
    if (normaliseRows(rows) !== rows) onChangeRef.current(rows);
  }, [rows]);

  // The text typed for "in", kept while its row is edited so that a trailing
  // comma survives until the next item is typed.
  const [inDrafts, setInDrafts] = useState<Record<number, string>>({});

  const update = (index: number, next: FilterCondition) => report(rows.map((row, i) => (i === index ? next : row)));
  const remove = (index: number) => {
    setInDrafts({});
    report(rows.filter((_, i) => i !== index));
  };
  const addAfter = (index: number) => {
    setInDrafts({});
    report([...rows.slice(0, index + 1), newRow(), ...rows.slice(index + 1)]);
  };

  return (
    <div className="flex flex-col gap-2" data-mode={mode}>
      {rows.map((row, index) => {
        const enabled = row.enabled !== false;
        const type: ValueType = row.value?.type ?? "string";
        const boolean = type === "boolean";
        const operators = boolean ? OPERATORS.filter((operator) => BOOLEAN_OPERATORS.includes(operator.value)) : OPERATORS;
        const needsValue = row.operator !== "exists" && row.operator !== "not_exists";
        return (
          <div key={index} role="group" aria-label={`Condition ${index + 1}`} className={`flex flex-wrap items-center gap-2 ${enabled ? "" : "opacity-50"}`}>
            <input type="checkbox" aria-label="Enabled" checked={enabled} onChange={(event) => update(index, { ...row, enabled: event.target.checked })} />
            <AttributeInput value={row.attribute} sources={suggestions} disabled={!enabled} onChange={(attribute) => update(index, { ...row, attribute })} />
            <select
              aria-label="Operator"
              className={control}
              disabled={!enabled}
              value={row.operator}
              onChange={(event) => {
                const operator = event.target.value as FilterOperator;
                const next: FilterCondition = { ...row, operator };
                if (operator !== "between") delete next.value2;
                if (operator !== "in") delete next.values;
                update(index, next);
              }}
            >
              {operators.map((operator) => (
                <option key={operator.value} value={operator.value}>
                  {operator.label}
                </option>
              ))}
            </select>
            {needsValue && (
              <>
                <select
                  aria-label="Type"
                  className={control}
                  disabled={!enabled}
                  value={type}
                  onChange={(event) => {
                    setInDrafts(({ [index]: _, ...rest }) => rest);
                    update(index, withValueType(row, event.target.value as ValueType));
                  }}
                >
                  {VALUE_TYPES.map((option) => (
                    <option key={option.value} value={option.value}>
                      {option.label}
                    </option>
                  ))}
                </select>
                {boolean ? (
                  <select
                    aria-label="Value"
                    className={control}
                    disabled={!enabled}
                    value={row.value?.value === "false" ? "false" : "true"}
                    onChange={(event) => update(index, { ...row, value: { type: "boolean", value: event.target.value } })}
                  >
                    <option value="true">True</option>
                    <option value="false">False</option>
                  </select>
                ) : row.operator === "in" ? (
                  <input
                    aria-label="Value"
                    className={control}
                    placeholder="Comma-separated values"
                    disabled={!enabled}
                    value={inDrafts[index] ?? (row.values ?? []).map((item) => item.value).join(", ")}
                    onChange={(event) => {
                      const text = event.target.value;
                      setInDrafts((current) => ({ ...current, [index]: text }));
                      update(index, { ...row, values: splitInValues(text, type) });
                    }}
                    onBlur={() => setInDrafts(({ [index]: _, ...rest }) => rest)}
                  />
                ) : (
                  <input
                    aria-label="Value"
                    className={control}
                    placeholder="Value"
                    disabled={!enabled}
                    value={row.value?.value ?? ""}
                    onChange={(event) => update(index, { ...row, value: { type, value: event.target.value } })}
                  />
                )}
                {row.operator === "between" && !boolean && (
                  <input
                    aria-label="End value"
                    className={control}
                    placeholder="End value"
                    disabled={!enabled}
                    value={row.value2?.value ?? ""}
                    onChange={(event) => update(index, { ...row, value2: { type, value: event.target.value } })}
                  />
                )}
              </>
            )}
            <button type="button" aria-label="Remove condition" className={control} disabled={rows.length <= 1} onClick={() => remove(index)}>
              −
            </button>
            <button type="button" aria-label="Add condition" className={control} onClick={() => addAfter(index)}>
              +
            </button>
          </div>
        );
      })}
      {validationMessage && (
        <p role="alert" className="text-sm text-amber-700 dark:text-amber-400">
          {validationMessage}
        </p>
      )}
    </div>
  );
}
