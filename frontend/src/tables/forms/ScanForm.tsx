import { useEffect, useMemo, useRef, useState } from "react";

import { buildFilterExpression, wildcardMessage } from "../filter/expression";
import { newRow } from "../filter/rows";
import { suggestionSources } from "../filter/suggestions";
import { BASE_TABLE, type FilterCondition, type ScanParams, type TableSchema } from "../../lib/ipc/types/tables";
import { FilterBuilder } from "./FilterBuilder";

export interface Clock {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const windowClock: Clock = {
  setTimeout: (run, ms) => window.setTimeout(run, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
};

export const SCAN_SUBMIT_DELAY_MS = 500;

interface Props {
  schema: TableSchema;
  scanParams: ScanParams | null;
  filterOpen: boolean;
  learnedPaths: readonly string[];
  onSubmit: (params: ScanParams) => void;
  clock?: Clock;
}

const control = "rounded border bg-transparent px-2 py-1 text-sm";

function startRows(params: ScanParams | null): FilterCondition[] {
  return params?.filterConditions && params.filterConditions.length > 0 ? params.filterConditions : [newRow()];
}

// The scan's index and filter. There is no run button: the parameters go out
// 500 ms after the last change.
export function ScanForm({ schema, scanParams, filterOpen, learnedPaths, onSubmit, clock = windowClock }: Props) {
  const [indexName, setIndexName] = useState<string | undefined>(scanParams?.indexName);
  const [rows, setRows] = useState<FilterCondition[]>(() => startRows(scanParams));

  const seen = useRef(scanParams);
  useEffect(() => {
    if (seen.current === scanParams) return;
    seen.current = scanParams;
    setIndexName(scanParams?.indexName);
    if (scanParams?.filterConditions && scanParams.filterConditions.length > 0) setRows(scanParams.filterConditions);
  }, [scanParams]);

  const message = wildcardMessage(rows);
  const params: ScanParams = useMemo(() => {
    const next: ScanParams = { filterConditions: rows };
    if (indexName !== undefined) next.indexName = indexName;
    const filterExpression = buildFilterExpression(rows);
    if (filterExpression) next.filterExpression = filterExpression;
    return next;
  }, [indexName, rows]);
  // Changes are told apart by content: the tab handing back what was just
  // submitted restarts nothing.
  const paramsKey = JSON.stringify(params);

  const submitRef = useRef(onSubmit);
  submitRef.current = onSubmit;
  const paramsRef = useRef(params);
  paramsRef.current = params;
  useEffect(() => {
    if (message) return;
    const handle = clock.setTimeout(() => submitRef.current(paramsRef.current), SCAN_SUBMIT_DELAY_MS);
    return () => clock.clearTimeout(handle);
  }, [paramsKey, message, clock]);

  const indexes = schema.indexes ?? [];
  const sources = useMemo(() => suggestionSources(learnedPaths, schema), [learnedPaths, schema]);
  return (
    <div className="flex flex-col gap-3">
      {indexes.length > 0 && (
        <label className="flex flex-col gap-1 text-xs">
          Index
          <select
            aria-label="Index"
            className={control}
            value={indexName ?? BASE_TABLE}
            onChange={(event) => setIndexName(event.target.value === BASE_TABLE ? undefined : event.target.value)}
          >
            <option value={BASE_TABLE}>No index</option>
            {indexes.map((index) => (
              <option key={index.name} value={index.name}>
                {index.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {filterOpen ? (
        <FilterBuilder mode="scan" suggestions={sources} validationMessage={message} rows={rows} onChange={(next) => setRows(next)} />
      ) : (
        // Hidden rows still apply: what holds the form back stays visible.
        message && (
          <p role="alert" className="text-sm text-amber-700 dark:text-amber-400">
            {message}
          </p>
        )
      )}
    </div>
  );
}
