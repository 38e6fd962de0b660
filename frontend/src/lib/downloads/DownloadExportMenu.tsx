import { DropdownMenu } from "radix-ui";
import { useState } from "react";

export type DownloadFormat = "json" | "csv";
export type FullExportFormat = "jsonl-gzip" | "csv";

interface Section<F extends string> {
  heading?: string;
  // Entry texts by format.
  labels?: Partial<Record<F, string>>;
  disabled?: boolean;
  // A returned promise keeps the button's spinner on until it settles.
  onSelect: (format: F) => void | Promise<unknown>;
}

export interface DownloadExportMenuProps {
  label?: string;
  tooltip?: string;
  busy?: boolean;
  download?: Section<DownloadFormat>;
  fullExport?: Section<FullExportFormat>;
}

const DOWNLOAD_FORMATS: ReadonlyArray<[DownloadFormat, string]> = [
  ["json", "JSON (.json)"],
  ["csv", "CSV (.csv)"],
];
const EXPORT_FORMATS: ReadonlyArray<[FullExportFormat, string]> = [
  ["jsonl-gzip", "JSON Lines (.jsonl.gz)"],
  ["csv", "CSV (.csv)"],
];

function DownloadIcon({ spinning }: { spinning: boolean }) {
  if (spinning) {
    return <span aria-hidden className="inline-block h-3.5 w-3.5 animate-spin rounded-full border-2 border-current border-t-transparent" />;
  }
  return (
    <svg aria-hidden width="14" height="14" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5">
      <path d="M8 2v8M4.5 6.5 8 10l3.5-3.5M2.5 13.5h11" />
    </svg>
  );
}

// The download and full-export menu of record screens: a button opening up
// to two sections of formats; nothing at all when neither is given.
export function DownloadExportMenu({ label = "Download & export", tooltip = "Downloads and exports", busy = false, download, fullExport }: DownloadExportMenuProps) {
  const [running, setRunning] = useState(0);
  if (!download && !fullExport) return null;
  const given = [download, fullExport].filter((section) => section !== undefined);
  const disabled = given.every((section) => section.disabled);
  const spinning = busy || running > 0;

  const run = <F extends string>(section: Section<F>, format: F) => {
    const result = section.onSelect(format);
    if (result && typeof (result as Promise<unknown>).finally === "function") {
      setRunning((count) => count + 1);
      void (result as Promise<unknown>).catch(() => undefined).finally(() => setRunning((count) => count - 1));
    }
  };

  const sectionItems = <F extends string>(section: Section<F>, heading: string, formats: ReadonlyArray<[F, string]>) => (
    <DropdownMenu.Group>
      <DropdownMenu.Label className="px-2 py-1 text-xs font-medium text-neutral-500">{section.heading ?? heading}</DropdownMenu.Label>
      {formats.map(([format, text]) => (
        <DropdownMenu.Item
          key={format}
          disabled={section.disabled}
          onSelect={() => run(section, format)}
          className="cursor-default rounded px-2 py-1 outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800"
        >
          {section.labels?.[format] ?? text}
        </DropdownMenu.Item>
      ))}
    </DropdownMenu.Group>
  );

  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild disabled={disabled}>
        <button type="button" aria-label={label} title={tooltip} aria-busy={spinning} className="inline-flex items-center gap-1 rounded border border-transparent px-1.5 py-1 hover:bg-neutral-100 disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:bg-transparent aria-expanded:bg-neutral-200 dark:hover:bg-neutral-800 dark:aria-expanded:bg-neutral-700">
          <DownloadIcon spinning={spinning} />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" className="z-50 min-w-48 rounded border bg-white p-1 text-sm shadow dark:bg-neutral-900">
          {download && sectionItems(download, "Download current page", DOWNLOAD_FORMATS)}
          {download && fullExport && <DropdownMenu.Separator className="my-1 h-px bg-neutral-200 dark:bg-neutral-700" />}
          {fullExport && sectionItems(fullExport, "Export full table", EXPORT_FORMATS)}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
