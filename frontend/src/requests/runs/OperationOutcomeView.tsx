import { useState } from "react";

import { isPlainObject as isObject } from "../values/taggedJson";
import type { WexlValue } from "../values/types";
import { athenaColumns, DefinitionList, ValueTable, ValueView } from "./ValueView";
import {
  dsqlFacts,
  endpointLines,
  humaniseKey,
  mapOf,
  messageAfterCode,
  numberOf,
  OUTCOME_BADGES,
  outcomeSummary,
  SKIP_LABELS,
  splitResult,
  textOf,
  type Outcome,
  type RunError,
} from "./model";


// Plain JSON (error details, AWS errors) as nested definition lists: the
// error's own fields put in words, anything they hold (an item, a key) with
// its keys as they are.
function PlainView({ value, nested = false }: { value: unknown; nested?: boolean }) {
  if (value === null) return <span>null</span>;
  if (value === "") return <span>""</span>;
  if (Array.isArray(value))
    return (
      <ol className="pl-2">
        {value.map((item, i) => (
          <li key={i}>
            <span className="opacity-60">{i + 1}. </span>
            <PlainView value={item} nested={nested} />
          </li>
        ))}
      </ol>
    );
  if (isObject(value))
    return (
      <dl className="grid grid-cols-[max-content_1fr] gap-x-3">
        {Object.entries(value).map(([key, item]) => (
          <div key={key} className="contents">
            <dt className="font-medium">{nested ? key : humaniseKey(key)}</dt>
            <dd>
              <PlainView value={item} nested />
            </dd>
          </div>
        ))}
      </dl>
    );
  return <span>{String(value)}</span>;
}

function DsqlFactsView({ error }: { error: RunError }) {
  const facts = dsqlFacts(error);
  if (!facts) return null;
  return (
    <div className="text-xs">
      {facts.commitLine && <p role={facts.commitLine.warning ? "alert" : undefined}>{facts.commitLine.text}</p>}
      {facts.endedLine && <p>{facts.endedLine}</p>}
      {facts.codeLine && <p>{facts.codeLine}</p>}
      {facts.detail && <p>{facts.detail}</p>}
      {facts.hint && <p>{facts.hint}</p>}
    </div>
  );
}

export function ErrorGroup({ label, error, resource }: { label: string; error: RunError; resource?: string | null }) {
  return (
    <section role="group" aria-label={label} className="rounded border border-red-300 p-2 text-xs">
      <h4 className="font-medium">{label}</h4>
      <p>
        <code>{error.code}</code> {messageAfterCode(error.code, error.message)}
      </p>
      {resource && <p>{`On ${resource}`}</p>}
      <DsqlFactsView error={error} />
      {error.awsError !== undefined && (
        <div>
          <h5>AWS details</h5>
          <PlainView value={error.awsError} />
        </div>
      )}
      {error.details !== undefined && (
        <div>
          <h5>Error details</h5>
          <PlainView value={error.details} />
        </div>
      )}
    </section>
  );
}

const list = (value: WexlValue | undefined): WexlValue[] => (value && value.type === "list" ? value.value : []);

function DsqlStatements({ result }: { result: Record<string, WexlValue> }) {
  const statements = list(result.statements).map(mapOf);
  if (statements.some((s) => !s)) return <ValueView value={{ type: "map", value: result }} />;
  const { statements: _s, ...rest } = result;
  return (
    <div>
      {statements.map((statement, i) => {
        const { columns, rows, rowCount, rowsAffected, commandTag, truncated, ...other } = statement!;
        const columnList = list(columns).map(mapOf).filter((c): c is Record<string, WexlValue> => !!c);
        const rowList = list(rows);
        const count = numberOf(rowCount) ?? rowList.length;
        const parts = [textOf(commandTag) ?? ""];
        if (columnList.length === 0 && numberOf(rowsAffected) !== undefined) parts.push(`${numberOf(rowsAffected)!.toLocaleString("en-US")} affected`);
        if (columnList.length > 0)
          parts.push(truncated && truncated.type === "bool" && truncated.value ? `First ${count.toLocaleString("en-US")} collected (maxRows)` : `${count.toLocaleString("en-US")} rows`);
        const keys = columnList.map((c) => textOf(c.key) ?? textOf(c.name) ?? "");
        const headings = Object.fromEntries(
          columnList.map((c, n) => [keys[n]!, <span key={n}>{textOf(c.name)}<br /><span className="opacity-60">{textOf(c.type)}</span></span>]),
        );
        return (
          <section key={i}>
            {statements.length > 1 && <h5>{`Statement ${i + 1}`}</h5>}
            <p className="text-xs">{parts.filter(Boolean).join(" · ")}</p>
            {columnList.length > 0 && (
              <ValueTable
                label={statements.length > 1 ? `Statement ${i + 1} rows` : "Query rows"}
                rows={rowList}
                columns={keys}
                headings={headings}
                empty="No rows returned."
              />
            )}
            {Object.keys(other).length > 0 && <DefinitionList humanise entries={other} />}
          </section>
        );
      })}
      {Object.keys(rest).length > 0 && <DefinitionList humanise entries={rest} />}
    </div>
  );
}

// Catalogue tables of the DSQL kinds: fixed columns first, headed in words;
// any key the back end adds later still appears after them.
const SCHEMA_COLUMNS: ReadonlyArray<[string, string]> = [["name", "Name"]];
const TABLE_COLUMNS: ReadonlyArray<[string, string]> = [
  ["schema", "Schema"],
  ["name", "Name"],
  ["kind", "Kind"],
  ["estimatedRows", "Estimated rows"],
  ["comment", "Comment"],
];
const COLUMN_COLUMNS: ReadonlyArray<[string, string]> = [
  ["name", "Name"],
  ["typeName", "Type"],
  ["baseType", "Base type"],
  ["nullable", "Nullable"],
  ["default", "Default"],
  ["identity", "Identity"],
  ["generated", "Generated"],
  ["comment", "Comment"],
];
const INDEX_COLUMNS: ReadonlyArray<[string, string]> = [
  ["name", "Name"],
  ["state", "State"],
  ["isUnique", "Unique"],
  ["isPrimary", "Primary"],
  ["definition", "Definition"],
];
const FOREIGN_KEY_COLUMNS: ReadonlyArray<[string, string]> = [
  ["name", "Name"],
  ["columns", "Columns"],
  ["referencedSchema", "Referenced schema"],
  ["referencedTable", "Referenced table"],
  ["referencedColumns", "Referenced columns"],
  ["onDelete", "On delete"],
  ["onUpdate", "On update"],
];

function CatalogTable({ label, rows, columns }: { label: string; rows: WexlValue | undefined; columns: ReadonlyArray<[string, string]> }) {
  return (
    <section>
      <h5 className="text-xs font-medium">{label}</h5>
      <ValueTable label={label} rows={list(rows)} columns={columns.map(([key]) => key)} headings={Object.fromEntries(columns)} empty="No rows returned." />
    </section>
  );
}

function DsqlDescribedTable({ result }: { result: Record<string, WexlValue> }) {
  const table = mapOf(result.table);
  if (!table) return <DefinitionList humanise entries={result} />;
  const { table: _t, ...outer } = result;
  const { columns, indexes, foreignKeys, ...other } = table;
  const heading = [textOf(table.schema), textOf(table.name)].filter((part) => part !== undefined).join(".");
  return (
    <div>
      <h5 className="text-sm font-medium">{heading}</h5>
      {Object.keys(other).length > 0 && <DefinitionList humanise entries={other} />}
      <CatalogTable label="Columns" rows={columns} columns={COLUMN_COLUMNS} />
      {list(indexes).length > 0 && <CatalogTable label="Indexes" rows={indexes} columns={INDEX_COLUMNS} />}
      {list(foreignKeys).length > 0 && <CatalogTable label="Foreign keys" rows={foreignKeys} columns={FOREIGN_KEY_COLUMNS} />}
      {Object.keys(outer).length > 0 && <DefinitionList humanise entries={outer} />}
    </div>
  );
}

function DsqlCatalogData({ kind, result }: { kind: string; result: Record<string, WexlValue> }) {
  const key = kind === "dsql.listSchemas" ? "schemas" : "tables";
  const { [key]: rows, ...rest } = result;
  return (
    <div>
      <CatalogTable
        label={kind === "dsql.listSchemas" ? "Schemas" : "Tables"}
        rows={rows}
        columns={kind === "dsql.listSchemas" ? SCHEMA_COLUMNS : TABLE_COLUMNS}
      />
      {Object.keys(rest).length > 0 && <DefinitionList humanise entries={rest} />}
    </div>
  );
}

function DsqlJobData({ result }: { result: Record<string, WexlValue> }) {
  const unknown = textOf(result.state) === "unknown";
  const indexValid = result.indexValid?.type === "bool";
  return (
    <div>
      {unknown && (
        <p className="text-xs" role="status">
          {`Outcome unknown: the job's record was removed before a final state was seen.${indexValid ? " For an index, Index valid reports whether it can be used." : ""}`}
        </p>
      )}
      <DefinitionList humanise entries={result} />
    </div>
  );
}

function ResultData({ outcome, data }: { outcome: Outcome; data: WexlValue | undefined }) {
  const entries = mapOf(data);
  if (!entries) return <ValueView value={data} />;
  if ((outcome.type === "dsql.query" || outcome.type === "dsql.transaction") && entries.statements) return <DsqlStatements result={entries} />;
  if ((outcome.type === "dsql.listSchemas" && entries.schemas) || (outcome.type === "dsql.listTables" && entries.tables))
    return <DsqlCatalogData kind={outcome.type} result={entries} />;
  if (outcome.type === "dsql.describeTable" && entries.table) return <DsqlDescribedTable result={entries} />;
  if (outcome.type === "dsql.waitForJob") return <DsqlJobData result={entries} />;
  const rest = { ...entries };
  const blocks = [];
  if (outcome.type === "athena.query" && rest.rows) {
    const names = athenaColumns(rest.columns);
    const rows = list(rest.rows).map((row) =>
      row.type === "list" ? ({ type: "map", value: Object.fromEntries(row.value.map((cell, i) => [names[i] ?? String(i), cell])) } as WexlValue) : row,
    );
    blocks.push(<ValueTable key="rows" label="Query rows" rows={rows} columns={names} empty="No rows returned." />);
    delete rest.rows;
    delete rest.columns;
  }
  if (outcome.type === "dynamodb.batchWrite" && rest.writeOutcomes) {
    blocks.push(
      <div key="writes">
        <p className="text-xs">Indexes refer to the original zero-based input positions. Unknown means completion was not confirmed.</p>
        <table aria-label="Write outcomes" className="text-xs">
          <thead>
            <tr>
              <th>Write</th>
              <th>Index</th>
              <th>Status</th>
              <th>Reason</th>
            </tr>
          </thead>
          <tbody>
            {list(rest.writeOutcomes).map((write, i) => {
              const w = mapOf(write) ?? {};
              return (
                <tr key={i}>
                  <td>{w.write ? <ValueView value={w.write} /> : ""}</td>
                  <td>{w.index ? <ValueView value={w.index} /> : ""}</td>
                  <td>{w.status ? <ValueView value={w.status} /> : "Missing status"}</td>
                  <td>
                    {w.reason ? <ValueView value={w.reason} /> : ""}
                    {w.error && (
                      <details>
                        <summary>Write error</summary>
                        <ValueView value={w.error} />
                      </details>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>,
    );
    delete rest.writeOutcomes;
  }
  if (rest.items && rest.items.type === "list") {
    blocks.push(<ValueTable key="items" label="Items" rows={rest.items.value} empty="No items returned." />);
    delete rest.items;
  }
  if (outcome.type === "athena.query" && outcome.status === "success" && !entries.rows && entries.queryExecutionId) blocks.unshift(<p key="sub">Submitted</p>);
  if (Object.keys(rest).length > 0) blocks.push(<DefinitionList humanise key="rest" entries={rest} />);
  return <>{blocks}</>;
}

export function OperationOutcomeView({
  outcome,
  expanded,
  onToggle,
  progressEndpoint,
  resource,
}: {
  outcome: Outcome;
  expanded: boolean;
  onToggle: () => void;
  progressEndpoint?: string;
  // The operation's table, cluster or workgroup, for its error.
  resource?: string | null;
}) {
  const [tab, setTab] = useState<"data" | "metadata" | "raw">("data");
  const { metadata, data } = splitResult(outcome.type, outcome.result);
  const badge = OUTCOME_BADGES[outcome.status] ?? outcome.status;
  return (
    <article aria-label={`Outcome ${outcome.name}`} data-outcome={outcome.name} className="rounded border p-2 text-sm">
      <button type="button" aria-expanded={expanded} onClick={onToggle} className="flex w-full flex-wrap items-center gap-2 text-left">
        <span className="font-medium">{outcome.name}</span>
        <span className="text-xs opacity-70">{outcome.type}</span>
        {outcome.destructive && <span className="text-xs text-red-700">Destructive</span>}
        <span className="rounded border px-1 text-xs">{badge}</span>
        {outcome.durationMs !== undefined && <span className="text-xs">{`${outcome.durationMs.toLocaleString("en-US")} ms`}</span>}
        <span className="text-xs" data-testid="outcome-summary">
          {outcomeSummary(outcome, resource)}
        </span>
      </button>
      {expanded && (
        <div>
          <div role="tablist" className="flex gap-2 text-xs">
            {(["data", "metadata", "raw"] as const).map((id) => (
              <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => setTab(id)}>
                {id === "data" ? "Data" : id === "metadata" ? "Metadata" : "Raw"}
              </button>
            ))}
          </div>
          {tab === "data" && (
            <div role="tabpanel">
              {outcome.skipReason && <p>{SKIP_LABELS[outcome.skipReason] ?? outcome.skipReason}</p>}
              {outcome.error && outcome.type.startsWith("dsql.") && (
                <div className="text-xs">
                  <p>{outcome.error.message}</p>
                  <DsqlFactsView error={outcome.error} />
                </div>
              )}
              {outcome.status === "failed" && outcome.result && <p className="text-xs">Diagnostic result</p>}
              {outcome.result ? <ResultData outcome={outcome} data={data} /> : <p className="text-xs">No result data.</p>}
            </div>
          )}
          {tab === "metadata" && (
            <div role="tabpanel" className="text-xs">
              <dl className="grid grid-cols-[max-content_1fr] gap-x-3">
                {outcome.startedAt && (
                  <>
                    <dt>Started</dt>
                    <dd>{outcome.startedAt}</dd>
                  </>
                )}
                {outcome.destructive === false && (
                  <>
                    <dt>Classification</dt>
                    <dd>Non-destructive</dd>
                  </>
                )}
                {outcome.endpoint && outcome.endpointUses.length === 0 && (
                  <>
                    <dt>Endpoint</dt>
                    <dd>{outcome.endpoint}</dd>
                  </>
                )}
              </dl>
              {Object.keys(metadata).length > 0 && (
                <div>
                  <h5>Response metadata</h5>
                  <DefinitionList humanise entries={metadata} label="Response metadata" />
                </div>
              )}
              {outcome.endpointUses.length > 0 && (
                <div>
                  <h5>Operation endpoints</h5>
                  {outcome.endpointUses.map((use, i) => {
                    const lines = endpointLines(use, null);
                    return (
                      <div key={i}>
                        <span>{use.role === "operation" ? "Operation endpoint" : "Import source endpoint"}</span> <span>{use.endpoint ?? progressEndpoint ?? lines.endpoint}</span>{" "}
                        <span>{`${use.service} · ${lines.source}`}</span> <span>{lines.where}</span>
                      </div>
                    );
                  })}
                </div>
              )}
              {outcome.skipReason && <p>{SKIP_LABELS[outcome.skipReason] ?? outcome.skipReason}</p>}
              {outcome.error && <ErrorGroup label="Operation error" error={outcome.error} resource={resource} />}
              {outcome.warnings.length > 0 && (
                <div>
                  <h5>Warnings</h5>
                  <ul>
                    {outcome.warnings.map((warning, i) => (
                      <li key={i}>{warning}</li>
                    ))}
                  </ul>
                </div>
              )}
            </div>
          )}
          {tab === "raw" && (
            <pre role="tabpanel" aria-label="Raw outcome JSON" className="max-h-96 overflow-auto text-xs">
              {JSON.stringify(outcome.raw, (_key, value) => (typeof value === "object" && value !== null && "isLosslessNumber" in value ? String(value) : value), 2)}
            </pre>
          )}
        </div>
      )}
    </article>
  );
}
