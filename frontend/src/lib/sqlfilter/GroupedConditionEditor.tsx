import { useState } from "react";
import { athenaOperators, athenaValueType } from "./athena";
import { nextNodeId } from "./ids";
import { listValues } from "./listText";
import { chainTree, groupChain } from "./tree";
import type { ConditionNode, Connector, FilterNode, FilterOperator, GroupNode } from "./types";
import { operatorLabel } from "./types";

export interface EditorColumn {
  name: string;
  dataType: string;
}

interface Props {
  where: FilterNode | null;
  columns: EditorColumn[];
  onChange: (where: FilterNode | null) => void;
}

const inputClass = "rounded border bg-transparent px-2 py-1 text-sm";

function switchButton(active: boolean) {
  return `px-2 py-0.5 text-xs font-medium ${active ? "bg-neutral-800 text-white dark:bg-neutral-200 dark:text-neutral-900" : "text-neutral-600"}`;
}

function typeOf(columns: EditorColumn[], column: string): string {
  const found = columns.find((c) => c.name === column);
  return found ? athenaValueType(found.dataType) : "unknown";
}

// The Athena filter: a list of groups, each with its own AND/OR, joined by
// connectors. A tree of another shape is not editable here.
export function GroupedConditionEditor({ where, columns, onChange }: Props) {
  const chain = groupChain(where);
  if (!chain) {
    return <p className="p-3 text-sm text-neutral-600">This WHERE clause cannot be edited in Filter mode.</p>;
  }
  const { groups, connectors } = chain;
  const commit = (nextGroups: GroupNode[], nextConnectors: Connector[]) => {
    let serial = Number(nextNodeId("b", where).slice(1)) - 1;
    const tree = chainTree(nextGroups, nextConnectors, () => `b${(serial += 1)}`);
    onChange(tree);
  };
  const newCondition = (column: string, ...taken: (FilterNode | null)[]): ConditionNode => {
    const valueType = typeOf(columns, column);
    return {
      kind: "condition",
      id: nextNodeId("c", where, ...taken),
      column,
      operator: athenaOperators(valueType)[0]!,
      valueType,
      value: "",
      value2: "",
      values: [],
    };
  };
  const replaceGroup = (index: number, group: GroupNode) => commit(groups.map((g, i) => (i === index ? group : g)), connectors);

  return (
    <div className="flex flex-col gap-2 p-2">
      {groups.map((group, index) => (
        <div key={group.id} className="flex flex-col gap-2">
          {index > 0 && (
            <div className="flex items-center gap-1 self-center rounded border" role="group" aria-label="Group connector">
              {(["and", "or"] as const).map((op) => (
                <button
                  key={op}
                  type="button"
                  aria-label={`Set group connector to ${op.toUpperCase()}`}
                  aria-pressed={connectors[index - 1] === op}
                  className={switchButton(connectors[index - 1] === op)}
                  onClick={() => commit(groups, connectors.map((c, i) => (i === index - 1 ? op : c)))}
                >
                  {op.toUpperCase()}
                </button>
              ))}
            </div>
          )}
          <div className="flex flex-col gap-2 rounded border p-2" data-testid="filter-group">
            <div className="flex items-center gap-2">
              <div className="flex rounded border" role="group" aria-label="Condition match logic">
                {(["and", "or"] as const).map((op) => (
                  <button
                    key={op}
                    type="button"
                    aria-pressed={group.operator === op}
                    className={switchButton(group.operator === op)}
                    onClick={() => replaceGroup(index, { ...group, operator: op })}
                  >
                    {op.toUpperCase()}
                  </button>
                ))}
              </div>
              <span className="flex-1" />
              <button
                type="button"
                className="text-xs text-neutral-600 hover:text-red-600"
                aria-label="Delete filter group"
                onClick={() =>
                  commit(
                    groups.filter((_, i) => i !== index),
                    // The connector before the group goes with it (the first group's, after it).
                    connectors.filter((_, i) => i !== (index === 0 ? 0 : index - 1)),
                  )
                }
              >
                Delete group
              </button>
            </div>
            {(group.conditions as ConditionNode[]).map((condition, row) => (
              <ConditionRow
                key={condition.id}
                condition={condition}
                columns={columns}
                canRemove={group.conditions.length > 1}
                onChange={(next) => replaceGroup(index, { ...group, conditions: group.conditions.map((c, i) => (i === row ? next : c)) })}
                onRemove={() => replaceGroup(index, { ...group, conditions: group.conditions.filter((_, i) => i !== row) })}
                onAdd={() => {
                  const added = newCondition(condition.column);
                  const conditions = [...group.conditions];
                  conditions.splice(row + 1, 0, added);
                  replaceGroup(index, { ...group, conditions });
                }}
              />
            ))}
          </div>
        </div>
      ))}
      <button
        type="button"
        className="self-start rounded border px-2 py-1 text-sm"
        disabled={columns.length === 0}
        onClick={() => {
          const condition = newCondition(columns[0]?.name ?? "");
          const group: GroupNode = { kind: "group", id: nextNodeId("g", where), operator: "and", conditions: [condition] };
          commit([...groups, group], groups.length > 0 ? [...connectors, "and"] : connectors);
        }}
      >
        Add filter group
      </button>
    </div>
  );
}

interface RowProps {
  condition: ConditionNode;
  columns: EditorColumn[];
  canRemove: boolean;
  onChange: (condition: ConditionNode) => void;
  onRemove: () => void;
  onAdd: () => void;
}

function ConditionRow({ condition, columns, canRemove, onChange, onRemove, onAdd }: RowProps) {
  const operators = athenaOperators(condition.valueType || "unknown");
  // The list input keeps what is typed ("a, " included) while the values hold the items.
  const [listDraft, setListDraft] = useState(condition.values.join(", "));
  const known = columns.some((c) => c.name === condition.column);
  const op = condition.operator;
  const setValue = (field: "value" | "value2", text: string) => onChange({ ...condition, [field]: text });
  return (
    <div className="flex flex-wrap items-center gap-2" data-testid="filter-condition">
      <select
        aria-label="Condition column"
        className={inputClass}
        value={condition.column}
        onChange={(event) => {
          const column = event.target.value;
          const valueType = typeOf(columns, column);
          const allowed = athenaOperators(valueType);
          setListDraft("");
          onChange({
            ...condition,
            column,
            valueType,
            operator: allowed.includes(op as FilterOperator) ? op : allowed[0]!,
            value: "",
            value2: "",
            values: [],
          });
        }}
      >
        {!known && <option value={condition.column}>{condition.column || "Choose a column"}</option>}
        {columns.map((c) => (
          <option key={c.name} value={c.name}>
            {c.name}
          </option>
        ))}
      </select>
      <select
        aria-label="Filter operator"
        className={inputClass}
        value={op}
        onChange={(event) => onChange({ ...condition, operator: event.target.value as FilterOperator })}
      >
        {!operators.includes(op as FilterOperator) && <option value={op}>{operatorLabel(op)}</option>}
        {operators.map((o) => (
          <option key={o} value={o}>
            {operatorLabel(o)}
          </option>
        ))}
      </select>
      {op === "between" || op === "not_between" ? (
        <>
          <input aria-label="Condition value" className={inputClass} value={condition.value} onChange={(e) => setValue("value", e.target.value)} />
          <input
            aria-label="Second condition value"
            className={inputClass}
            value={condition.value2}
            onChange={(e) => setValue("value2", e.target.value)}
          />
        </>
      ) : op === "in" || op === "not_in" ? (
        <input
          aria-label="Condition value"
          className={inputClass}
          value={listDraft}
          onChange={(event) => {
            setListDraft(event.target.value);
            onChange({ ...condition, values: listValues(event.target.value) });
          }}
        />
      ) : op === "is_null" || op === "is_not_null" ? null : (
        <input aria-label="Condition value" className={inputClass} value={condition.value} onChange={(e) => setValue("value", e.target.value)} />
      )}
      <button type="button" aria-label="Remove condition" className="px-1 text-neutral-600" disabled={!canRemove} onClick={onRemove}>
        −
      </button>
      <button type="button" aria-label="Add condition" className="px-1 text-neutral-600" onClick={onAdd}>
        +
      </button>
    </div>
  );
}
