import { useEffect, useState } from "react";

import { errorDetailsText, explainDsqlError, type ExplainContext } from "../explain";
import type { DsqlStatementError } from "../../lib/ipc/types/dsql";

const TONES = {
  error: "border-red-300 bg-red-50 dark:border-red-900 dark:bg-red-950",
  warning: "border-amber-300 bg-amber-50 dark:border-amber-900 dark:bg-amber-950",
  muted: "border-neutral-300 bg-neutral-50 dark:border-neutral-700 dark:bg-neutral-900",
};

export function ErrorExplanation({
  error,
  context,
  onRunAgain,
  runAgainDisabled,
}: {
  error: DsqlStatementError;
  context: ExplainContext;
  onRunAgain: () => void;
  runAgainDisabled: boolean;
}) {
  const explained = explainDsqlError(error, context);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    navigator.clipboard
      .writeText(errorDetailsText(error))
      .then(() => setCopied(true))
      .catch((failure: unknown) => console.error("Failed to copy DSQL error details", failure));
  };
  return (
    <div role="alert" data-testid="dsql-error" data-tone={explained.tone} className={`m-2 rounded border p-2 text-sm ${TONES[explained.tone]}`}>
      <div className="font-medium">{explained.title}</div>
      {explained.badges.length > 0 && (
        <div className="mt-1 flex flex-wrap gap-1">
          {explained.badges.map((badge, index) => (
            <span
              key={badge}
              className={`rounded bg-white/70 px-1.5 py-0.5 text-xs dark:bg-black/30 ${index === 0 && explained.codeBadge ? "font-mono" : ""}`}
            >
              {badge}
            </span>
          ))}
        </div>
      )}
      {explained.body && <p className="mt-1">{explained.body}</p>}
      {explained.lines.map((line) => (
        <p key={line.label} className="mt-1">
          <span className="font-medium">{line.label}: </span>
          {line.text}
        </p>
      ))}
      <div className="mt-2 flex gap-2">
        {explained.runAgain && (
          <button type="button" className="rounded border px-2 py-0.5 text-xs disabled:opacity-50" disabled={runAgainDisabled} onClick={onRunAgain}>
            Run again
          </button>
        )}
        <button type="button" className="rounded border px-2 py-0.5 text-xs" onClick={copy}>
          {copied ? "Copied" : "Copy details"}
        </button>
      </div>
    </div>
  );
}
