import { DropdownMenu } from "radix-ui";
import { memo, useMemo, useRef, useState, type KeyboardEvent } from "react";

import { BUTTON, INPUT, Modal, PRIMARY } from "../../lib/ui/forms";
import { OPERATION_KINDS, kindLayout } from "../forms/catalog";
import { EllipsisMenu, MENU_ITEM } from "./EllipsisMenu";
import { operationName, type WexlOperation } from "./model";

export interface RailRow {
  id: string;
  operation: WexlOperation;
  status: string | null;
  admin: boolean;
  issues: number;
}

export interface RailActions {
  focus(id: string | "request"): void;
  add(kind: string): void;
  rename(index: number, name: string): Promise<"ok" | "failed" | "error">;
  details(index: number): void;
  move(index: number, by: -1 | 1): void;
  duplicate(index: number): void;
  toggle(index: number): void;
  remove(index: number): void;
}

// "Add operation": the kinds grouped by their group, filtered by label,
// kind and group together.
function AddOperation({ onAdd, disabled }: { onAdd: (kind: string) => void; disabled: boolean }) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const groups = useMemo(() => {
    const needle = search.trim().toLowerCase();
    const matching = OPERATION_KINDS.filter((k) => `${k.label} ${k.kind} ${k.group}`.toLowerCase().includes(needle));
    const out = new Map<string, typeof matching>();
    for (const k of matching) out.set(k.group, [...(out.get(k.group) ?? []), k]);
    return [...out.entries()];
  }, [search]);
  return (
    <div>
      <button type="button" className={BUTTON} disabled={disabled} onClick={() => setOpen(!open)} aria-expanded={open}>
        Add operation
      </button>
      {open && (
        <div className="mt-1 flex max-h-96 flex-col gap-1 overflow-auto rounded border bg-white p-1 shadow-sm dark:bg-neutral-900">
          <input autoFocus aria-label="Find an operation…" placeholder="Find an operation…" className={INPUT} value={search} onChange={(e) => setSearch(e.target.value)} />
          {groups.length === 0 && <p className="text-xs">No operations match this search.</p>}
          {groups.map(([group, kinds]) => (
            <div key={group} role="group" aria-label={group} className="border-t pt-1 first-of-type:border-t-0">
              <p className="px-1.5 pb-0.5 text-xs font-semibold tracking-wide text-neutral-500 uppercase dark:text-neutral-400">{group}</p>
              {kinds.map((k) => (
                <button
                  key={k.kind}
                  type="button"
                  className="flex w-full items-baseline justify-between gap-3 rounded px-1.5 py-1 text-left text-sm hover:bg-neutral-100 focus-visible:bg-neutral-100 dark:hover:bg-neutral-800 dark:focus-visible:bg-neutral-800"
                  onClick={() => {
                    setOpen(false);
                    setSearch("");
                    onAdd(k.kind);
                  }}
                >
                  <span>{k.label}</span> <span className="font-mono text-xs opacity-60">{k.kind}</span>
                </button>
              ))}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function RenameDialog({ name, onClose, onRename }: { name: string; onClose: () => void; onRename: (name: string) => Promise<"ok" | "failed" | "error"> }) {
  const [text, setText] = useState(name);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const submit = async () => {
    if (text.trim() === "") return;
    if (text === name) return onClose();
    setSaving(true);
    const outcome = await onRename(text);
    setSaving(false);
    if (outcome === "ok") onClose();
    else setError(outcome === "failed" ? "The operation could not be renamed. Check the name and try again." : "The operation could not be renamed. Try again.");
  };
  return (
    <Modal open title="Rename operation" description="References and dependencies will use the new name." onClose={onClose} locked={saving}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
        onKeyDown={(e) => {
          if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
            e.preventDefault();
            e.stopPropagation();
          }
        }}
      >
        <label className="text-xs">
          Operation name
          <input autoFocus className={INPUT} value={text} onChange={(e) => setText(e.target.value)} />
        </label>
        {error && <p role="alert" className="text-xs text-red-700">{error}</p>}
        <div className="mt-2 flex justify-end gap-2">
          <button type="button" className={BUTTON} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className={PRIMARY} disabled={text.trim() === "" || saving}>
            Save name
          </button>
        </div>
      </form>
    </Modal>
  );
}

function RowMenu({ index, count, enabled, actions, onRename, disabled }: { index: number; count: number; enabled: boolean; actions: RailActions; onRename: () => void; disabled: boolean }) {
  return (
    <EllipsisMenu label="Operation actions" triggerClassName="px-1" width="w-48">
      {(choose) => {
        const item = (label: string, act: () => void, itemDisabled = false) => (
          <DropdownMenu.Item disabled={itemDisabled || disabled} className={`${MENU_ITEM} text-xs`} onSelect={choose(act)}>
            {label}
          </DropdownMenu.Item>
        );
        return (
          <>
            {item("Rename", onRename)}
            {item("Description and tags…", () => actions.details(index))}
            {item("Move up", () => actions.move(index, -1), index === 0)}
            {item("Move down", () => actions.move(index, 1), index === count - 1)}
            {item("Duplicate", () => actions.duplicate(index))}
            {item(enabled ? "Disable" : "Enable", () => actions.toggle(index))}
            {item("Delete", () => actions.remove(index))}
          </>
        );
      }}
    </EllipsisMenu>
  );
}

interface RailItemProps {
  row: RailRow;
  index: number;
  count: number;
  focused: boolean;
  disabled: boolean;
  actions: RailActions;
  onRename: (index: number) => void;
}

// One row; drawn again only when what it shows changed, so typing in one of
// hundreds of operations does not redraw the whole rail.
const RailItem = memo(
  function RailItem({ row, index, count, focused, disabled, actions, onRename }: RailItemProps) {
    const enabled = !(row.operation.fields.enabled?.type === "bool" && row.operation.fields.enabled.value === false);
    return (
      <li className={`flex items-center gap-1 rounded px-1 ${focused ? "bg-neutral-200 dark:bg-neutral-800" : ""}`}>
        <span aria-label={row.status ?? "Not run"} role="img" className="inline-block h-2 w-2 rounded-full bg-neutral-400" data-status={row.status ?? "none"} />
        <button
          type="button"
          data-rail-id={row.id}
          aria-current={focused ? "true" : undefined}
          className="min-w-0 flex-1 truncate text-left text-sm"
          onClick={() => actions.focus(row.id)}
        >
          <span className="block truncate">{operationName(row.operation)}</span>
          <span className="block truncate text-xs opacity-60">
            {kindLayout(row.operation.kind)?.kind ?? row.operation.kind}
            {row.admin ? " · admin" : ""}
            {!enabled ? " Disabled" : ""}
          </span>
        </button>
        {row.issues > 0 && (
          <span className="text-xs text-red-700" aria-label={`${row.issues} issues`}>
            {row.issues}
          </span>
        )}
        <RowMenu index={index} count={count} enabled={enabled} actions={actions} onRename={() => onRename(index)} disabled={disabled} />
      </li>
    );
  },
  (a, b) =>
    a.row.id === b.row.id &&
    a.row.operation === b.row.operation &&
    a.row.status === b.row.status &&
    a.row.admin === b.row.admin &&
    a.row.issues === b.row.issues &&
    a.index === b.index &&
    a.count === b.count &&
    a.focused === b.focused &&
    a.disabled === b.disabled,
);

export function OperationsRail({ rows, focused, actions, disabled }: { rows: readonly RailRow[]; focused: string; actions: RailActions; disabled: boolean }) {
  const [renaming, setRenaming] = useState<number | null>(null);
  const list = useRef<HTMLUListElement>(null);
  // Rows keep their first callbacks; these always reach the newest actions.
  const latest = useRef(actions);
  latest.current = actions;
  const stable = useMemo<RailActions>(
    () => ({
      focus: (id) => latest.current.focus(id),
      add: (kind) => latest.current.add(kind),
      rename: (index, name) => latest.current.rename(index, name),
      details: (index) => latest.current.details(index),
      move: (index, by) => latest.current.move(index, by),
      duplicate: (index) => latest.current.duplicate(index),
      toggle: (index) => latest.current.toggle(index),
      remove: (index) => latest.current.remove(index),
    }),
    [],
  );
  const ids = [...rows.map((r) => r.id), "request"];
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    if ((event.target as HTMLElement).closest("[role=menu]")) return;
    event.preventDefault();
    const at = Math.max(0, ids.indexOf(focused));
    const next = ids[(at + (event.key === "ArrowDown" ? 1 : ids.length - 1)) % ids.length]!;
    stable.focus(next);
    requestAnimationFrame(() => list.current?.querySelector<HTMLElement>(`[data-rail-id="${next}"]`)?.focus());
  };
  return (
    <nav aria-label="Operations" className="flex w-64 shrink-0 flex-col gap-2 overflow-auto border-r p-2">
      <AddOperation onAdd={stable.add} disabled={disabled} />
      <ul ref={list} onKeyDown={onKey} className="space-y-0.5">
        {rows.map((row, index) => (
          <RailItem
            key={row.id}
            row={row}
            index={index}
            count={rows.length}
            focused={focused === row.id}
            disabled={disabled}
            actions={stable}
            onRename={setRenaming}
          />
        ))}
        <li className={`rounded px-1 ${focused === "request" ? "bg-neutral-200 dark:bg-neutral-800" : ""}`}>
          <button type="button" data-rail-id="request" className="w-full text-left text-sm" onClick={() => stable.focus("request")}>
            Request settings
          </button>
        </li>
      </ul>
      {renaming !== null && rows[renaming] && (
        <RenameDialog name={operationName(rows[renaming]!.operation)} onClose={() => setRenaming(null)} onRename={(name) => stable.rename(renaming, name)} />
      )}
    </nav>
  );
}
