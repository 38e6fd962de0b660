import { useEffect, useMemo, useRef, useState } from "react";

import { buildFilterExpression, wildcardMessage } from "../filter/expression";
import { newRow } from "../filter/rows";
import { suggestionSources } from "../filter/suggestions";
import { normaliseQueryParams, queryComparisonKey } from "../params/queryParams";
import { BASE_TABLE, keyOf, valueTypeOfKind, type FilterCondition, type QueryParams, type SortKeyOperation, type TableSchema } from "../../lib/ipc/types/tables";
import { FilterBuilder } from "./FilterBuilder";

export const SORT_KEY_OPERATIONS: readonly { value: SortKeyOperation; label: string }[] = [
  { value: "equals", label: "Equals" },
  { value: "begins_with", label: "Begins with" },
  { value: "between", label: "Between" },
  { value: "greater_than", label: "Greater than" },
  { value: "less_than", label: "Less than" },
  { value: "greater_than_equals", label: "Greater than or equal to" },
  { value: "less_than_equals", label: "Less than or equal to" },
];

// DynamoDB compares a number sort key only by order: begins_with takes a
// string or binary key alone, so a Number key is never offered it.
export function sortKeyOperationsFor(kind: string): readonly { value: SortKeyOperation; label: string }[] {
  return kind === "N" ? SORT_KEY_OPERATIONS.filter((operation) => operation.value !== "begins_with") : SORT_KEY_OPERATIONS;
}

interface Props {
  schema: TableSchema;
  queryParams: QueryParams;
  filterOpen: boolean;
  learnedPaths: readonly string[];
  isLoading: boolean;
  onSubmit: (params: QueryParams, changed: boolean) => void;
  // Offered when given: the form's query, to be kept as a request document.
  onSaveToCollection?: (params: QueryParams) => void;
}

const control = "rounded border bg-transparent px-2 py-1 text-sm disabled:opacity-50";

function startRows(params: QueryParams): FilterCondition[] {
  return params.filterConditions && params.filterConditions.length > 0 ? params.filterConditions : [newRow()];
}

// The key condition (and filter) of a Query on the table or one of its
// indexes.
export function QueryForm({ schema, queryParams, filterOpen, learnedPaths, isLoading, onSubmit, onSaveToCollection }: Props) {
  const [params, setParams] = useState(() => normaliseQueryParams(queryParams, schema));
  const [rows, setRows] = useState<FilterCondition[]>(() => startRows(queryParams));

  // New parameters from the tab (or a new schema) reset the form, except
  // when they are what this form has just submitted.
  const submitted = useRef<string | null>(null);
  const seen = useRef({ queryParams, schema });
  useEffect(() => {
    if (seen.current.queryParams === queryParams && seen.current.schema === schema) return;
    seen.current = { queryParams, schema };
    if (submitted.current !== null && submitted.current === queryComparisonKey(queryParams, schema)) return;
    setParams(normaliseQueryParams(queryParams, schema));
    setRows(startRows(queryParams));
  }, [queryParams, schema]);

  const indexName = params.indexName ?? BASE_TABLE;
  const key = keyOf(schema, indexName);
  const indexes = schema.indexes ?? [];
  const message = wildcardMessage(rows);
  const sources = useMemo(() => suggestionSources(learnedPaths, schema, indexName), [learnedPaths, schema, indexName]);

  const chooseIndex = (name: string) => {
    const nextKey = keyOf(schema, name);
    const next: QueryParams = { ...params, indexName: name, pk: { type: valueTypeOfKind(nextKey.pk.kind), value: "" } };
    delete next.sk;
    delete next.skOperation;
    delete next.skValue2;
    setParams(next);
  };

  const formParams = () => {
    const filterExpression = buildFilterExpression(rows);
    const candidate: QueryParams = { ...params, filterConditions: rows };
    // An operation kept from before that this key cannot take compares equal.
    if (key.sk && candidate.skOperation !== undefined && !sortKeyOperationsFor(key.sk.kind).some((operation) => operation.value === candidate.skOperation)) {
      candidate.skOperation = "equals";
    }
    if (filterExpression) candidate.filterExpression = filterExpression;
    else delete candidate.filterExpression;
    return normaliseQueryParams(candidate, schema);
  };

  const submit = () => {
    const normal = formParams();
    const comparison = queryComparisonKey(normal, schema);
    submitted.current = comparison;
    onSubmit(normal, comparison !== queryComparisonKey(queryParams, schema));
  };

  return (
    <form
      className="flex flex-col gap-3"
      onSubmit={(event) => {
        event.preventDefault();
        if (!isLoading && !message) submit();
      }}
    >
      <div className="flex flex-wrap items-end gap-3">
        {indexes.length > 0 && (
          <label className="flex flex-col gap-1 text-xs">
            Use Index
            <select aria-label="Use Index" className={control} value={indexName} onChange={(event) => chooseIndex(event.target.value)}>
              <option value="" disabled>
                Select an index
              </option>
              <option value={BASE_TABLE}>No Index</option>
              {indexes.map((index) => (
                <option key={index.name} value={index.name}>
                  {index.name}
                </option>
              ))}
            </select>
          </label>
        )}
        <label className="flex flex-col gap-1 text-xs">
          {`${key.pk.name} (${key.pk.kind})`}
          <input
            className={`${control} w-48`}
            placeholder={`Enter ${key.pk.name}`}
            value={params.pk.value}
            onChange={(event) => setParams({ ...params, pk: { type: valueTypeOfKind(key.pk.kind), value: event.target.value } })}
          />
        </label>
        {key.sk && (
          <>
            <label className="flex flex-col gap-1 text-xs">
              {`${key.sk.name} (${key.sk.kind})`}
              <div className="flex gap-2">
                <select
                  aria-label="Operation"
                  className={control}
                  value={params.skOperation === undefined ? "" : sortKeyOperationsFor(key.sk.kind).some((operation) => operation.value === params.skOperation) ? params.skOperation : "equals"}
                  onChange={(event) => {
                    const next: QueryParams = { ...params, skOperation: event.target.value as SortKeyOperation };
                    if (next.skOperation !== "between") delete next.skValue2;
                    setParams(next);
                  }}
                >
                  <option value="" disabled>
                    Operation
                  </option>
                  {sortKeyOperationsFor(key.sk.kind).map((operation) => (
                    <option key={operation.value} value={operation.value}>
                      {operation.label}
                    </option>
                  ))}
                </select>
                <input
                  className={`${control} w-44`}
                  placeholder={`Enter ${key.sk.name}`}
                  value={params.sk?.value ?? ""}
                  onChange={(event) => {
                    const text = event.target.value;
                    const next: QueryParams = { ...params, sk: { type: valueTypeOfKind(key.sk?.kind ?? "S"), value: text } };
                    if (text !== "" && next.skOperation === undefined) next.skOperation = "equals";
                    setParams(next);
                  }}
                />
                {params.skOperation === "between" && (
                  <input
                    aria-label="End value"
                    className={`${control} w-36`}
                    placeholder="End value"
                    value={params.skValue2?.value ?? ""}
                    onChange={(event) =>
                      setParams({ ...params, skValue2: { type: valueTypeOfKind(key.sk?.kind ?? "S"), value: event.target.value } })
                    }
                  />
                )}
              </div>
            </label>
            <label className="flex flex-col gap-1 text-xs">
              Order
              <select
                aria-label="Order"
                className={control}
                value={params.scanIndexForward === false ? "false" : "true"}
                onChange={(event) => setParams({ ...params, scanIndexForward: event.target.value === "true" })}
              >
                <option value="true">ASC</option>
                <option value="false">DESC</option>
              </select>
            </label>
          </>
        )}
        <button type="submit" className={`${control} font-medium`} disabled={isLoading || message !== null}>
          {isLoading ? (
            <span className="flex items-center gap-2">
              <span aria-hidden className="inline-block size-3 animate-spin rounded-full border-2 border-current border-t-transparent" />
              Running Query...
            </span>
          ) : (
            "Run Query"
          )}
        </button>
        {onSaveToCollection && (
          <button type="button" className={control} disabled={message !== null} onClick={() => onSaveToCollection(formParams())}>
            Save to collection
          </button>
        )}
      </div>
      {filterOpen ? (
        <FilterBuilder mode="query" suggestions={sources} validationMessage={message} rows={rows} onChange={(next) => setRows(next)} />
      ) : (
        // Hidden rows still apply: what holds the form back stays visible.
        message && (
          <p role="alert" className="text-sm text-amber-700 dark:text-amber-400">
            {message}
          </p>
        )
      )}
    </form>
  );
}
