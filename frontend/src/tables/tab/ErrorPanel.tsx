import { useState } from "react";

import { errorDetailsText, type ErrorPanelModel } from "../errorPanel";

interface Props {
  model: ErrorPanelModel;
  onRefresh: () => void;
  copy?: (text: string) => Promise<void>;
}

const defaultCopy = (text: string): Promise<void> => navigator.clipboard.writeText(text);

// A failed read: its summary, "Refresh" and, when there are any, details.
export function ErrorPanel({ model, onRefresh, copy = defaultCopy }: Props) {
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const hasDetails = model.rows.length > 0 || model.chain.length > 0;
  return (
    <div role="alert" className="m-2 rounded border border-red-300 bg-red-50 p-3 text-sm dark:border-red-800 dark:bg-red-950">
      <div className="flex items-start gap-2">
        <p className="flex-1 whitespace-pre-wrap font-medium">{model.summary}</p>
        <button type="button" className="rounded border px-2 py-0.5" onClick={onRefresh}>
          Refresh
        </button>
        {hasDetails && (
          <button type="button" className="rounded border px-2 py-0.5" onClick={() => setOpen((value) => !value)}>
            {open ? "Hide details" : "Show details"}
          </button>
        )}
      </div>
      {open && (
        <div className="mt-2 flex flex-col gap-1">
          <dl className="grid grid-cols-[max-content_1fr] gap-x-3">
            {model.rows.map((row) => (
              <div key={row.label} className="contents">
                <dt className="font-medium">{row.label}</dt>
                <dd className="break-all">{row.value}</dd>
              </div>
            ))}
          </dl>
          {model.chain.length > 0 && (
            <div>
              <p className="font-medium">Diagnostic chain</p>
              <ul className="list-disc pl-5">
                {model.chain.map((line) => (
                  <li key={line} className="break-all">
                    {line}
                  </li>
                ))}
              </ul>
            </div>
          )}
          <button
            type="button"
            className="self-start rounded border px-2 py-0.5"
            onClick={() =>
              void copy(errorDetailsText(model)).then(() => {
                setCopied(true);
                window.setTimeout(() => setCopied(false), 2000);
              })
            }
          >
            {copied ? "Copied" : "Copy details"}
          </button>
        </div>
      )}
    </div>
  );
}
