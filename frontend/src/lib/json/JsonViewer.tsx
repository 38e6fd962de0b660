import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";

import { copyShortcutText, jsonViewerText } from "./jsonText";
import { useDarkTheme } from "./useDarkTheme";

// The editor comes as a chunk of its own the first time a viewer shows.
const JsonViewerEditor = lazy(() => import("./JsonViewerEditor").then((module) => ({ default: module.JsonViewerEditor })));

export const COPIED_FOR_MS = 2000;

export interface JsonViewerProps {
  // A string shows unchanged; any other value as two-space JSON.
  value: unknown;
  editable?: boolean;
  wrap?: boolean;
  // Every changed text of an editable viewer; the caller parses it.
  onChange?: (text: string) => void;
  label?: string;
  className?: string;
}

// "Copy" puts the text on the clipboard and says "Copied!" for a moment.
export function useCopiedNotice(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = useCallback((text: string) => {
    void navigator.clipboard
      ?.writeText(text)
      .then(() => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_FOR_MS);
      })
      .catch((error: unknown) => console.warn("Copy to clipboard failed", error));
  }, []);
  return [copied, copy];
}

export function CopyButton({ copied, onClick }: { copied: boolean; onClick: () => void }) {
  return (
    <button type="button" title={`Copy to clipboard (${copyShortcutText()})`} onClick={onClick} className="rounded border bg-white/80 px-2 py-0.5 text-xs dark:bg-neutral-900/80">
      {copied ? "Copied!" : "Copy"}
    </button>
  );
}

// The JSON viewer and editor used throughout the front end: read-only unless
// told otherwise, wrapped lines, the application's colours, a "Copy" button,
// and Ctrl/Cmd+C with nothing selected copying the whole text.
export function JsonViewer({ value, editable = false, wrap = true, onChange, label, className }: JsonViewerProps) {
  const text = useMemo(() => jsonViewerText(value), [value]);
  const dark = useDarkTheme();
  const [copied, copy] = useCopiedNotice();
  const current = useRef(text);
  const report = useCallback(
    (next: string) => {
      current.current = next;
      onChange?.(next);
    },
    [onChange],
  );
  if (!editable) current.current = text;

  return (
    <div className={"relative flex min-h-0 flex-col rounded border " + (className ?? "")} data-testid="json-viewer">
      <div className="absolute top-1 right-3 z-10">
        <CopyButton copied={copied} onClick={() => copy(current.current)} />
      </div>
      <Suspense fallback={<pre className="overflow-auto p-2 text-xs whitespace-pre-wrap">{text}</pre>}>
        <JsonViewerEditor text={text} editable={editable} wrap={wrap} dark={dark} onCopyAll={copy} onChange={report} {...(label ? { label } : {})} />
      </Suspense>
    </div>
  );
}
