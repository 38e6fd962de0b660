import { DropdownMenu } from "radix-ui";
import type { ReactNode } from "react";

import { DownloadExportMenu, type DownloadFormat, type FullExportFormat } from "../../lib/downloads/DownloadExportMenu";
import { OVERFLOW_MENU_CONTENT, OVERFLOW_MENU_ITEM, OverflowToolbar, type OverflowControl } from "../../lib/ui/OverflowToolbar";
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

const menuItem = OVERFLOW_MENU_ITEM;

// The attribute choice as menu entries: of the picker's own menu, and of
// the toolbar's "More" menu when the picker does not fit.
function AttributeEntries({ columns, attributes, onChange }: { columns: readonly string[]; attributes: readonly string[]; onChange: (next: string[]) => void }) {
  return (
    <>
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
          <Tick on={isAttributeTicked(attributes, name)} />
          {name}
        </DropdownMenu.CheckboxItem>
      ))}
    </>
  );
}

function Tick({ on }: { on: boolean }) {
  return (
    <span aria-hidden className="w-3">
      {on ? "✓" : ""}
    </span>
  );
}

function AttributePicker(props: { columns: readonly string[]; attributes: readonly string[]; onChange: (next: string[]) => void }) {
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild>
        <button type="button" aria-label="Visible attributes" title="Visible attributes" className={`${TOOL_BUTTON} max-w-48 truncate`}>
          {attributePickerLabel(props.attributes, props.columns)}
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="start" className={OVERFLOW_MENU_CONTENT}>
          <AttributeEntries {...props} />
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

// One plain button of the toolbar and its entry in the "More" menu.
function plainControl(key: string, text: string, onClick: (() => void) | undefined, disabled: boolean, extras: { label?: string; badge?: ReactNode } = {}): OverflowControl {
  return {
    key,
    control: (
      <button type="button" aria-label={extras.label} className={TOOL_BUTTON} disabled={disabled} onClick={onClick}>
        {text}
        {extras.badge}
      </button>
    ),
    menuEntry: (
      <DropdownMenu.Item className={menuItem} disabled={disabled} onSelect={onClick}>
        {extras.label ?? text}
      </DropdownMenu.Item>
    ),
  };
}

// The table tab's toolbar: reading mode and view, visible attributes,
// filters, refresh, the staged changes, and on the right the item count and
// the snapshot and download menus. It stays one line: what does not fit
// moves into its "More" menu, from "Truncate Table" backwards, while the
// item count and the two menus on the right always show.
export function TableToolbar(props: TableToolbarProps) {
  const { mode, changeCount } = props;
  const modeControl = (value: "scan" | "query", text: string, title: string): OverflowControl => ({
    key: value,
    control: (
      <button type="button" className={TOOL_BUTTON} title={title} aria-pressed={mode === value} onClick={() => props.onModeChange(value)}>
        {text}
      </button>
    ),
    menuEntry: (
      <DropdownMenu.CheckboxItem className={menuItem} checked={mode === value} onSelect={() => props.onModeChange(value)}>
        <Tick on={mode === value} />
        {text}
      </DropdownMenu.CheckboxItem>
    ),
  });
  const viewTitle = props.jsonView ? "Switch to Table View" : "Switch to JSON View";
  const filterText = props.filterOpen ? "Hide Filters" : "Show Filters";
  const reviewLabel = changeCount > 0 ? `Review Changes (${changeCount})` : "Review Changes";
  const controls: OverflowControl[] = [
    modeControl("scan", "Scan", "Scan (full table read)"),
    modeControl("query", "Query", "Query"),
    {
      key: "view",
      control: (
        <button type="button" className={TOOL_BUTTON} title={viewTitle} onClick={props.onToggleView}>
          {props.jsonView ? "Table" : "JSON"}
        </button>
      ),
      menuEntry: (
        <DropdownMenu.Item className={menuItem} onSelect={props.onToggleView}>
          {viewTitle}
        </DropdownMenu.Item>
      ),
    },
    {
      key: "attributes",
      control: <AttributePicker columns={props.columns} attributes={props.attributes} onChange={props.onAttributesChange} />,
      menuEntry: (
        <DropdownMenu.Sub>
          <DropdownMenu.SubTrigger className={menuItem}>
            Attributes: {attributePickerLabel(props.attributes, props.columns)}
            <span aria-hidden className="ml-auto pl-2">
              ›
            </span>
          </DropdownMenu.SubTrigger>
          <DropdownMenu.Portal>
            <DropdownMenu.SubContent className={OVERFLOW_MENU_CONTENT}>
              <AttributeEntries columns={props.columns} attributes={props.attributes} onChange={props.onAttributesChange} />
            </DropdownMenu.SubContent>
          </DropdownMenu.Portal>
        </DropdownMenu.Sub>
      ),
    },
    {
      key: "filters",
      control: (
        <button type="button" aria-expanded={props.filterOpen} onClick={props.onToggleFilter} className={TOOL_BUTTON}>
          {filterText}
          {props.filterActive && <span data-testid="filter-active-dot" aria-hidden className="inline-block h-1.5 w-1.5 rounded-full bg-blue-600" />}
        </button>
      ),
      menuEntry: (
        <DropdownMenu.Item className={menuItem} onSelect={props.onToggleFilter}>
          {filterText}
          {props.filterActive && " (filter on)"}
        </DropdownMenu.Item>
      ),
    },
    plainControl("refresh", "Refresh", props.onRefresh, false),
    plainControl("add", "Add Item", props.onAddItem, !props.onAddItem),
    // The one sign of pending changes besides a row's tint: never in the menu.
    {
      ...plainControl("review", "Review Changes", props.onReview, changeCount === 0, {
        label: reviewLabel,
        badge: changeCount > 0 && <span className="rounded-full bg-blue-600 px-1.5 text-xs text-white">{changeCount.toLocaleString("en-US")}</span>,
      }),
      keep: true,
    },
    plainControl("discard", "Discard Changes", props.onDiscard, changeCount === 0),
    plainControl("truncate", "Truncate Table", props.onTruncate, !props.onTruncate || Boolean(props.truncateBlocked)),
  ];
  return (
    <OverflowToolbar
      label="Table"
      className="shrink-0 gap-1 border-b px-2 py-1.5 text-sm"
      menuButtonClassName={TOOL_BUTTON}
      menuItemClassName={menuItem}
      controls={controls}
      trailing={
        <>
          <span aria-label="Item count">{itemCountText(props.itemCount)}</span>
          {props.sqlMenu ?? (
            <button type="button" className={TOOL_BUTTON} disabled={!props.onOpenSnapshots} onClick={props.onOpenSnapshots} aria-label="SQL snapshots" title="SQL snapshots">
              SQL
            </button>
          )}
          <DownloadExportMenu
            download={{ disabled: props.downloadDisabled, onSelect: props.onDownload }}
            fullExport={{ disabled: !props.onExportFullTable, onSelect: (format) => props.onExportFullTable?.(format) }}
          />
        </>
      }
    />
  );
}
