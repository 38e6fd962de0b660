import { stringify } from "lossless-json";
import type { ReactNode } from "react";

import { callErrorCause, logCause } from "./cause";
import { isSqlLine, logParams, statementLines } from "./describe";
import { pageOperation } from "./merge";
import type { ActivityRow, AwsCallRecord, LogLine, MergedRow } from "./types";
import { callRequestId, isValidRequestId, nonBlank, numberText } from "./values";

// JSON with two-space indentation and every number's exact digits.
export function jsonText(value: unknown): string {
  try {
    return stringify(value ?? null, null, 2) ?? "null";
  } catch {
    return String(value);
  }
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="mt-1">
      <div className="text-[11px] font-semibold tracking-wide uppercase opacity-70">{title}</div>
      {children}
    </div>
  );
}

function Json({ value }: { value: unknown }) {
  return <pre className="max-h-64 overflow-auto rounded bg-neutral-100 p-1 font-mono text-[11px] whitespace-pre-wrap dark:bg-neutral-800">{jsonText(value)}</pre>;
}

function Line({ children }: { children: ReactNode }) {
  return <div className="font-mono text-[11px] whitespace-pre-wrap">{children}</div>;
}

function paramsWithoutBaseIndex(log: LogLine): unknown {
  const params = logParams(log);
  if (!params) return log.details.params ?? null;
  if (params.indexName !== "base-table") return params;
  const { indexName: _ignored, ...rest } = params;
  return rest;
}

function detailsWithoutParams(log: LogLine): unknown {
  const { params: _ignored, ...rest } = log.details;
  return rest;
}

function pageLines(children: readonly MergedRow[]) {
  return children.map((child, i) => {
    const status = typeof child.call.phase === "string" ? child.call.phase : nonBlank(child.log.level) ? child.log.level : "unknown";
    const duration = numberText(child.log.durationMs) ?? numberText(child.call.durationMs) ?? "0";
    const requestId = callRequestId(child.call) ?? (isValidRequestId(child.log.requestId) ? child.log.requestId : null);
    const cause = callErrorCause(child.call.error) ?? logCause(child.log);
    const parts = [
      `Page ${i + 1}`,
      `status ${status}`,
      `time ${duration}ms`,
      `items ${numberText(child.log.details.itemsCount) ?? "0"}`,
      `scanned ${numberText(child.log.details.scannedCount) ?? "0"}`,
      ...(requestId ? [`request id ${requestId}`] : []),
    ];
    return (
      <div key={child.id} className="font-mono text-[11px]" data-testid="activity-page">
        {parts.join(" · ")}
        {cause && <div className="text-red-600 dark:text-red-400">{cause}</div>}
      </div>
    );
  });
}

function CallDetails({ call }: { call: AwsCallRecord }) {
  const cause = callErrorCause(call.error);
  const context: Array<[string, unknown]> = [
    ["operation", call.operation],
    ["profile", call.profile],
    ["region", call.region],
    ["resource", call.resource],
  ];
  return (
    <>
      <Section title="Cause">
        {cause && <Line>{cause}</Line>}
        {nonBlank(call.error?.awsRequestId) && <Line>request id {call.error!.awsRequestId}</Line>}
        {numberText(call.error?.httpStatus) !== null && <Line>status {numberText(call.error?.httpStatus)}</Line>}
      </Section>
      <Section title="Context">
        {context
          .filter(([, value]) => nonBlank(value))
          .map(([key, value]) => (
            <Line key={key}>
              <span className="opacity-60">{key}</span> {String(value)}
            </Line>
          ))}
      </Section>
      <Section title="Summary">
        <Json value={call.phase === "succeeded" ? call.resultSummary : call.requestSummary} />
      </Section>
    </>
  );
}

// What an open row shows below its line.
export function ActivityDetails({ row }: { row: ActivityRow }) {
  if (row.kind === "groupedTableOperation") {
    return (
      <div className="pl-6">
        <Section title="Params">
          <Json value={paramsWithoutBaseIndex(row.log)} />
        </Section>
        <Section title="Aggregate summary">
          <Json value={row.aggregate} />
        </Section>
        <Section title="Execution details">
          <Json value={detailsWithoutParams(row.log)} />
        </Section>
        <Section title="Pages">{pageLines(row.children)}</Section>
      </div>
    );
  }
  if (row.kind === "awsCall") {
    return (
      <div className="pl-6">
        <CallDetails call={row.call} />
      </div>
    );
  }
  const log = row.log;
  if (isSqlLine(log)) {
    const statements = statementLines(log.details.statements);
    return (
      <div className="pl-6">
        <Section title="Full SQL">
          <pre className="max-h-64 overflow-auto font-mono text-[11px] whitespace-pre-wrap">{String(log.details.sql ?? "")}</pre>
        </Section>
        {statements.length > 0 && (
          <Section title="Statements">
            {statements.map((line, i) => (
              <Line key={i}>{line}</Line>
            ))}
          </Section>
        )}
      </div>
    );
  }
  if (pageOperation(log) !== null) {
    const cause = (row.kind === "mergedTableOperation" ? callErrorCause(row.call.error) : null) ?? logCause(log);
    return (
      <div className="pl-6">
        <Section title="Params">
          <Json value={paramsWithoutBaseIndex(log)} />
        </Section>
        <Section title="Execution details">
          <Json value={detailsWithoutParams(log)} />
        </Section>
        {cause && (
          <Section title="Cause">
            <Line>{cause}</Line>
          </Section>
        )}
      </div>
    );
  }
  return (
    <div className="pl-6">
      <Section title="Raw details JSON">
        <Json value={log.details} />
      </Section>
    </div>
  );
}
