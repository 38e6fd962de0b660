import { useId, useRef, useState } from "react";
import { dsqlOperators, dsqlValueType, flatAndConditions, flatAndTree, lacksColumn, unknownColumn } from "./dsql";
import { listValues } from "./listText";
import type { ConditionNode, FilterNode, FilterOperator } from "./types";
import { DSQL_OPERATOR_SYMBOLS, operatorLabel } from "./types";

export interface FlatEditorColumn {
  name: string;
  // The declared type, and the base type of a domain when it has one.
  typeName: string;
  baseType?: string | null;
}

interface Props {
  where: FilterNode | null;
  columns: FlatEditorColumn[];
  // Errors of the last build, by condition id.
  conditionErrors?: Record<string, string[]>;
  onChange: (where: FilterNode) => void;
  onApply: () => void;
  // The table view's rule: applying only when something changed and nothing is wrong.
  applyDisabled?: boolean;
}

const inputClass = "rounded border bg-transparent px-2 py-1 text-sm";
let serial = 0;

function newConditionId(): string {
  serial += 1;
  return `c-${Date.now().toString(36)}-${serial}`;
}

function emptyCondition(): ConditionNode {
  return { kind: "condition", id: newConditionId(), column: "", operator: "equals", valueType: "unknown", value: "", value2: "", values: [] };
}

function typeOf(columns: FlatEditorColumn[], name: string): string {
  const column = columns.find((c) => c.name === name);
  return column ? dsqlValueType(column.typeName, column.baseType) : "unknown";
}

// The DSQL table filter: one row per condition of a flat AND list.
export function FlatConditionEditor({ where, columns, conditionErrors = {}, onChange, onApply, applyDisabled = false }: Props) {
  const stored = flatAndConditions(where) ?? [];
  // One empty row when there is no condition; it is stored on its first edit.
  const [placeholder] = useState(emptyCondition);
  const rows = stored.length > 0 ? stored : [placeholder];
  const commit = (next: ConditionNode[]) => onChange(flatAndTree(where, next));
  const applyButton = (
    <button type="button" className="rounded border px-2 py-1 text-sm disabled:opacity-50" disabled={applyDisabled} onClick={onApply}>
      Apply filter
    </button>
  );
  return (
    <div className="flex flex-col gap-2 p-2">
      {rows.map((condition, index) => (
        <div key={condition.id} className="flex flex-col gap-1" data-testid="dsql-filter-row">
          <div className="flex flex-wrap items-center gap-2">
            <FlatConditionRow
              condition={condition}
              columns={columns}
              onChange={(next) => commit(rows.map((c, i) => (i === index ? next : c)))}
              onApply={onApply}
            />
            <button
              type="button"
              aria-label="Remove filter"
              className="px-1 text-neutral-600"
              disabled={rows.length === 1}
              onClick={() => commit(rows.filter((_, i) => i !== index))}
            >
              −
            </button>
            <button
              type="button"
              aria-label="Add a filter below"
              className="px-1 text-neutral-600"
              onClick={() => {
                const next = [...rows];
                next.splice(index + 1, 0, emptyCondition());
                commit(next);
              }}
            >
              +
            </button>
            {rows.length === 1 && applyButton}
          </div>
          {(conditionErrors[condition.id] ?? []).length > 0 && (
            <p className="text-xs text-red-600" role="alert">
              {conditionErrors[condition.id]!.join(" ")}
            </p>
          )}
        </div>
      ))}
      {rows.length > 1 && <div>{applyButton}</div>}
    </div>
  );
}

function FlatConditionRow({
  condition,
  columns,
  onChange,
  onApply,
}: {
  condition: ConditionNode;
  columns: FlatEditorColumn[];
  onChange: (c: ConditionNode) => void;
  onApply: () => void;
}) {
  const [listDraft, setListDraft] = useState(condition.values.join(", "));
  const operators = dsqlOperators(condition.valueType || "unknown");
  const op = condition.operator;
  const enterApplies = (event: React.KeyboardEvent) => {
    if (event.key === "Enter") {
      event.preventDefault();
      onApply();
    }
  };
  const valueInput = (field: "value" | "value2", label: string, placeholder?: string) => (
    <input
      aria-label={label}
      placeholder={placeholder}
      className={inputClass}
      value={condition[field]}
      onChange={(e) => onChange({ ...condition, [field]: e.target.value })}
      onKeyDown={enterApplies}
    />
  );
  const chooseColumn = (name: string) => {
    const valueType = typeOf(columns, name);
    const allowed = dsqlOperators(valueType);
    setListDraft("");
    onChange({ ...condition, column: name, valueType, operator: allowed.includes(op as FilterOperator) ? op : allowed[0]!, value: "", value2: "", values: [] });
  };
  return (
    <>
      <input
        type="checkbox"
        aria-label="Use this filter"
        checked={condition.enabled !== false}
        onChange={(e) => {
          const next = { ...condition };
          if (e.target.checked) delete next.enabled;
          else next.enabled = false;
          onChange(next);
        }}
      />
      <ColumnField
        value={condition.column}
        columns={columns}
        invalid={lacksColumn(condition) || unknownColumn(condition, columns.length > 0 ? columns.map((c) => c.name) : undefined)}
        onChoose={(name) => name !== condition.column && chooseColumn(name)}
      />
      <select aria-label="Operator" className={inputClass} value={op} onChange={(e) => onChange({ ...condition, operator: e.target.value as FilterOperator })}>
        {!operators.includes(op as FilterOperator) && <option value={op}>{operatorLabel(op)}</option>}
        {operators.map((o) => (
          <option key={o} value={o}>
            {DSQL_OPERATOR_SYMBOLS[o] ?? operatorLabel(o)}
          </option>
        ))}
      </select>
      {op === "is_null" || op === "is_not_null" ? null : op === "between" || op === "not_between" ? (
        <>
          {valueInput("value", "Lower bound", "From")}
          {valueInput("value2", "Upper bound", "To")}
        </>
      ) : op === "json_path_equals" ? (
        <>
          {valueInput("value", "JSON key")}
          {valueInput("value2", "Expected value")}
        </>
      ) : op === "in" || op === "not_in" ? (
        <input
          aria-label="Value"
          placeholder="Comma-separated values"
          className={inputClass}
          value={listDraft}
          onChange={(e) => {
            setListDraft(e.target.value);
            onChange({ ...condition, values: listValues(e.target.value) });
          }}
          onKeyDown={enterApplies}
        />
      ) : (
        valueInput("value", "Value")
      )}
    </>
  );
}

// A column name typed or picked: each column with its type. What the field
// shows is what the filter uses: a name typed and left (Tab, a click
// elsewhere) counts as chosen, a column's exact name as that column and
// any other text as a name the filter refuses, with the field marked. Only
// while no column is known is a typed name offered as it stands.
function ColumnField({
  value,
  columns,
  invalid,
  onChoose,
}: {
  value: string;
  columns: FlatEditorColumn[];
  invalid: boolean;
  onChoose: (name: string) => void;
}) {
  const [text, setText] = useState(value);
  const [open, setOpen] = useState(false);
  const listId = useId();
  const lastValue = useRef(value);
  if (lastValue.current !== value) {
    lastValue.current = value;
    setText(value);
  }
  const needle = text.trim().toLowerCase();
  const matches = columns.filter((c) => c.name.toLowerCase().includes(needle));
  const typed = columns.length === 0 && text.trim() !== "" ? text.trim() : null;
  const choose = (name: string) => {
    setText(name);
    setOpen(false);
    onChoose(name);
  };
  const marked = invalid && text.trim() === value;
  return (
    <div className="relative">
      <input
        aria-label="Column"
        placeholder="Column"
        title="Column"
        role="combobox"
        aria-expanded={open}
        aria-controls={listId}
        aria-invalid={marked || undefined}
        className={`${inputClass}${marked ? " border-red-600" : ""}`}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setOpen(true);
        }}
        onFocus={() => setOpen(true)}
        onBlur={() => {
          setOpen(false);
          if (text.trim() !== value) choose(text.trim());
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            choose(text.trim());
          } else if (e.key === "Escape") setOpen(false);
        }}
      />
      {open && (matches.length > 0 || typed) && (
        <ul id={listId} role="listbox" className="absolute top-full left-0 z-40 mt-1 max-h-64 min-w-full overflow-auto rounded border bg-white py-1 text-sm shadow-md dark:bg-neutral-900">
          {matches.map((c) => (
            <li
              key={c.name}
              role="option"
              aria-selected={c.name === value}
              className="flex cursor-pointer justify-between gap-4 px-2 py-1 hover:bg-neutral-100 dark:hover:bg-neutral-800"
              onMouseDown={(e) => {
                e.preventDefault();
                choose(c.name);
              }}
            >
              <span>{c.name}</span>
              <span className="text-neutral-500">{c.typeName}</span>
            </li>
          ))}
          {typed && (
            <li
              role="option"
              aria-selected={false}
              className="flex cursor-pointer justify-between gap-4 px-2 py-1 hover:bg-neutral-100 dark:hover:bg-neutral-800"
              onMouseDown={(e) => {
                e.preventDefault();
                choose(typed);
              }}
            >
              <span>Use {typed} as typed</span>
              <span className="text-neutral-500">not in schema</span>
            </li>
          )}
        </ul>
      )}
    </div>
  );
}
