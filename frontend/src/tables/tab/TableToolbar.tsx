import { DropdownMenu } from "radix-ui";
import type { ReactNode } from "react";

import { DownloadExportMenu, type DownloadFormat, type FullExportFormat } from "../../lib/downloads/DownloadExportMenu";
import { ALL_ATTRIBUTES, attributePickerLabel, isAttributeTicked, toggleAttribute } from "./attributes";
import type { QueryParams, ScanParams } from "../../lib/ipc/types/tables";
import { effectiveScanParams, itemCountText } from "./reads";

// Whether the shown mode reads through a filter expression (the filter
// toggle's dot).
export function filterActive(mode: "scan" | "query", scanParams: ScanParams | null, queryParams: QueryParams): boolean {
  const expression = mode === "scan" ? effectiveScanParams(scanParams)?.filterExpression : queryParams.filterExpression;
  return Boolean(expression && typeof expression.expression === "string" && expression.expression.trim() !== "");
}

export interface TableToolbarProps {
  mode: "scan" | "query";
  onModeChange: (mode: "scan" | "query") => void;
  jsonView: boolean;
  onToggleView: () => void;
  // Every loaded column and the chosen ones (empty: all).
  columns: readonly string[];
  attributes: readonly string[];
  onAttributesChange: (next: string[]) => void;
  filterOpen: boolean;
  filterActive: boolean;
  onToggleFilter: () => void;
  onRefresh: () => void;
  // Staged changes that really change an item.
  changeCount: number;
  onReview: () => void;
  onDiscard: () => void;
  itemCount: number;
  downloadDisabled: boolean;
  onDownload: (format: DownloadFormat) => void | Promise<unknown>;
  // The import dialog, the truncate dialog, the SQL snapshot list and the
  // full-table export dialog: each control stays disabled until its screen
  // is given.
  onAddItem?: () => void;
  onTruncate?: () => void;
  truncateBlocked?: boolean;
  onOpenSnapshots?: () => void;
  // The snapshot menu, drawn in place of the plain "SQL" button.
  sqlMenu?: ReactNode;
  onExportFullTable?: (format: FullExportFormat) => void;
}

// Toolbar buttons: a disabled one is dimmed and takes no hover, a pressed
// one (the mode shown, the open filter panel) is filled.
export const TOOL_BUTTON =
  "inline-flex items-center gap-1 rounded border border-transparent px-1.5 py-1 hover:bg-neutral-100 dark:hover:bg-neutral-800 " +
  "disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:bg-transparent " +
  "aria-pressed:border-neutral-300 aria-pressed:bg-neutral-200 aria-pressed:font-medium dark:aria-pressed:border-neutral-600 dark:aria-pressed:bg-neutral-700 " +
  "aria-expanded:border-neutral-300 aria-expanded:bg-neutral-200 dark:aria-expanded:border-neutral-600 dark:aria-expanded:bg-neutral-700";

const menuItem =
  "flex cursor-default items-center gap-2 rounded px-2 py-1 outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800";

function AttributePicker({ columns, attributes, onChange }: { columns: readonly string[]; attributes: readonly string[]; onChange: (next: string[]) => void }) {
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild>
        <button type="button" aria-label="Visible attributes" title="Visible attributes" className={`${TOOL_BUTTON} max-w-48 truncate`}>
          {attributePickerLabel(attributes, columns)}
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="start" className="z-50 max-h-96 min-w-48 overflow-auto rounded border bg-white p-1 text-sm shadow dark:bg-neutral-900">
          <DropdownMenu.CheckboxItem className={menuItem} checked={attributes.length === 0} onSelect={(event) => event.preventDefault()} onCheckedChange={() => onChange([])}>
            {ALL_ATTRIBUTES}
          </DropdownMenu.CheckboxItem>
          <DropdownMenu.Separator className="my-1 h-px bg-neutral-200 dark:bg-neutral-700" />
          {columns.map((name) => (
            <DropdownMenu.CheckboxItem
              key={name}
              className={menuItem}
              checked={isAttributeTicked(attributes, name)}
              onSelect={(event) => event.preventDefault()}
              onCheckedChange={() => onChange(toggleAttribute(attributes, columns, name))}
            >
              <span aria-hidden className="w-3">{isAttributeTicked(attributes, name) ? "✓" : ""}</span>
              {name}
            </DropdownMenu.CheckboxItem>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

// The table tab's toolbar: reading mode and view, visible attributes,
// filters, refresh, the staged changes, and on the right the item count and
// the snapshot and download menus.
export function TableToolbar(props: TableToolbarProps) {
  const { mode, changeCount } = props;
  return (
    // One line at any width: a narrow window scrolls it sideways instead of
    // giving the grid's rows to a second line of buttons.
    <div role="toolbar" aria-label="Table" className="flex shrink-0 items-center gap-1 overflow-x-auto border-b px-2 py-1.5 text-sm whitespace-nowrap [&>*]:shrink-0">
      <button type="button" className={TOOL_BUTTON} title="Scan (full table read)" aria-pressed={mode === "scan"} onClick={() => props.onModeChange("scan")}>
        Scan
      </button>
      <button type="button" className={TOOL_BUTTON} title="Query" aria-pressed={mode === "query"} onClick={() => props.onModeChange("query")}>
        Query
      </button>
      <button type="button" className={TOOL_BUTTON} title={props.jsonView ? "Switch to Table View" : "Switch to JSON View"} onClick={props.onToggleView}>
        {props.jsonView ? "Table" : "JSON"}
      </button>
      <AttributePicker columns={props.columns} attributes={props.attributes} onChange={props.onAttributesChange} />
      <button type="button" aria-expanded={props.filterOpen} onClick={props.onToggleFilter} className={TOOL_BUTTON}>
        {props.filterOpen ? "Hide Filters" : "Show Filters"}
        {props.filterActive && <span data-testid="filter-active-dot" aria-hidden className="inline-block h-1.5 w-1.5 rounded-full bg-blue-600" />}
      </button>
      <button type="button" className={TOOL_BUTTON} onClick={props.onRefresh}>
        Refresh
      </button>
      <button type="button" className={TOOL_BUTTON} disabled={!props.onAddItem} onClick={props.onAddItem}>
        Add Item
      </button>
      <button
        type="button"
        aria-label={changeCount > 0 ? `Review Changes (${changeCount})` : "Review Changes"}
        disabled={changeCount === 0}
        onClick={props.onReview}
        className={TOOL_BUTTON}
      >
        Review Changes
        {changeCount > 0 && <span className="rounded-full bg-blue-600 px-1.5 text-xs text-white">{changeCount.toLocaleString("en-US")}</span>}
      </button>
      <button type="button" className={TOOL_BUTTON} disabled={changeCount === 0} onClick={props.onDiscard}>
        Discard Changes
      </button>
      <button type="button" className={TOOL_BUTTON} disabled={!props.onTruncate || props.truncateBlocked} onClick={props.onTruncate}>
        Truncate Table
      </button>
      <span className="ml-auto" aria-label="Item count">
        {itemCountText(props.itemCount)}
      </span>
      {props.sqlMenu ?? (
        <button type="button" className={TOOL_BUTTON} disabled={!props.onOpenSnapshots} onClick={props.onOpenSnapshots} aria-label="SQL snapshots" title="SQL snapshots">
          SQL
        </button>
      )}
      <DownloadExportMenu
        download={{ disabled: props.downloadDisabled, onSelect: props.onDownload }}
        fullExport={{ disabled: !props.onExportFullTable, onSelect: (format) => props.onExportFullTable?.(format) }}
      />
    </div>
  );
}
