import { memo, useCallback, useEffect, useRef, useState, type FocusEvent, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { fromOrderedEntries, orderedEntries, orderedKeys, withKeyOrder } from "../../lib/ipc/orderedJson";

import { decodeBase64, encodeBase64, BASE64_MESSAGE } from "./base64";
import { useErrorsUnder, useInputError } from "./inputErrors";
import { NumberInput } from "./NumberInput";
import { pathWithin, recentReveal, useRevealListener } from "./reveal";
import { setError } from "./sets";
import { entrySummary, initiallyExpanded } from "./summary";
import { sameValue } from "./taggedJson";
import {
  emptyValue,
  isUntouchedDefault,
  singleDynamoTypeKey,
  VALUE_TYPES,
  type SetValue,
  type ValueMap,
  type ValueType,
  type WexlValue,
} from "./types";

export interface ValueEditorProps {
  value: WexlValue;
  label: string;
  path: string;
  onChange(value: WexlValue): void;
  // A type the value must keep (no selector); else the selector is shown when
  // typeChangeable.
  fixedType?: ValueType;
  typeChangeable?: boolean;
  // Keys are taken as typed (no reference check), as aliases maps need.
  literalKeys?: boolean;
  compact?: boolean;
  // The element a list's "Add" appends.
  listTemplate?: () => WexlValue;
}

const memoryType = (type: ValueType): ValueType => (type === "nativeMap" ? "map" : type);

// The typed value editor. Changing the type gives back what was last entered
// under that type in this editing (a map and a native map share one memory
// and keep their entries), else the type's empty value; a value changed from
// outside clears the memory.
export function ValueEditor(props: ValueEditorProps) {
  const { value, label, onChange, fixedType, typeChangeable = true } = props;
  const memory = useRef(new Map<ValueType, WexlValue>());
  const lastSent = useRef<WexlValue | undefined>(value);
  if (lastSent.current !== value && !sameValue(lastSent.current, value)) memory.current.clear();
  lastSent.current = value;

  const emit = useCallback(
    (next: WexlValue) => {
      lastSent.current = next;
      onChange(next);
    },
    [onChange],
  );

  const changeType = (type: ValueType) => {
    memory.current.set(memoryType(value.type), value);
    const remembered = memory.current.get(memoryType(type));
    let next: WexlValue = remembered ?? emptyValue(type);
    if ((type === "map" || type === "nativeMap") && (next.type === "map" || next.type === "nativeMap")) {
      next = { type, value: next.value };
    }
    emit(next);
  };

  return (
    <div className="wexl-value" data-field-path={props.path}>
      {typeChangeable && fixedType === undefined ? (
        <select aria-label={`${label} type`} value={value.type} onChange={(e) => changeType(e.target.value as ValueType)}>
          {VALUE_TYPES.map((t) => (
            <option key={t.type} value={t.type}>
              {t.label}
            </option>
          ))}
        </select>
      ) : null}
      <ValueBody {...props} onChange={emit} />
    </div>
  );
}

function ValueBody(props: ValueEditorProps) {
  const { value, label, path, onChange } = props;
  switch (value.type) {
    case "integer":
    case "decimal":
      return (
        <NumberInput
          kind={value.type}
          value={value.value}
          label={label}
          path={path}
          blank={isUntouchedDefault(value)}
          onValue={(v) => onChange({ type: value.type, value: String(v) })}
        />
      );
    case "float":
      return (
        <NumberInput
          kind="float"
          value={value.value}
          label={label}
          path={path}
          blank={isUntouchedDefault(value)}
          onValue={(v) => onChange({ type: "float", value: Number(v) })}
        />
      );
    case "bool":
      return (
        <select aria-label={label} value={value.value ? "true" : "false"} onChange={(e) => onChange({ type: "bool", value: e.target.value === "true" })}>
          <option value="true">True</option>
          <option value="false">False</option>
        </select>
      );
    case "null":
      return <span aria-label={label}>Null</span>;
    case "string":
      return <input aria-label={label} data-field-path={path} value={value.value} onChange={(e) => onChange({ type: "string", value: e.target.value })} />;
    case "binary":
      return <Base64Input bytes={value.value} label={label} path={path} onBytes={(bytes) => onChange({ type: "binary", value: bytes })} />;
    case "map":
    case "nativeMap":
      return <MapEditor {...props} value={value} />;
    case "list":
      return <ListEditor {...props} value={value} />;
    case "stringSet":
    case "numberSet":
    case "binarySet":
      return <SetEditor {...props} value={value} />;
  }
}

function Base64Input({ bytes, label, path, onBytes }: { bytes: number[]; label: string; path: string; onBytes(bytes: number[]): void }) {
  const [text, setText] = useState(() => encodeBase64(bytes));
  const sent = useRef(bytes);
  useEffect(() => {
    if (bytes !== sent.current) {
      sent.current = bytes;
      setText(encodeBase64(bytes));
    }
  }, [bytes]);
  const decoded = decodeBase64(text);
  const error = decoded === undefined ? BASE64_MESSAGE : undefined;
  useInputError(error, error !== undefined, path);
  return (
    <span>
      <input
        aria-label={label}
        aria-invalid={error !== undefined}
        data-field-path={path}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          const next = decodeBase64(e.target.value);
          if (next) {
            sent.current = next;
            onBytes(next);
          }
        }}
      />
      {error ? <span role="alert">{error}</span> : null}
    </span>
  );
}

// ---- maps ----

interface MapRowProps {
  entryKey: string;
  value: WexlValue;
  label: string;
  path: string;
  taken(key: string): boolean;
  onRename(from: string, to: string): void;
  onValue(key: string, value: WexlValue): void;
  onRemove(key: string): void;
}

const MapRow = memo(function MapRow({ entryKey, value, label, path, taken, onRename, onValue, onRemove }: MapRowProps) {
  const [keyText, setKeyText] = useState(entryKey);
  useEffect(() => setKeyText(entryKey), [entryKey]);
  const rowLabel = `${label}.${entryKey}`;
  const clash = keyText !== entryKey && taken(keyText);
  const onValueHere = useCallback((next: WexlValue) => onValue(entryKey, next), [onValue, entryKey]);
  // The row's own controls share its first line, with its name, and the
  // row is boxed: a control below the value would read as the next row's.
  return (
    <div role="group" aria-label={`${rowLabel} field`} className="wexl-map-row mb-1 rounded border p-1">
      <div className="wexl-map-row-head flex flex-wrap items-center gap-2">
        <input
          aria-label={`Rename ${rowLabel}`}
          value={keyText}
          onChange={(e) => {
            const next = e.target.value;
            setKeyText(next);
            if (next !== entryKey && !taken(next)) onRename(entryKey, next);
          }}
          onKeyDown={(e) => {
            if (e.key === "Escape") setKeyText(entryKey);
          }}
        />
        {clash ? <span role="alert">This name already exists.</span> : null}
        <button type="button" aria-label={`Remove ${rowLabel}`} onClick={() => onRemove(entryKey)}>
          Remove
        </button>
      </div>
      <ValueEditor value={value} label={rowLabel} path={`${path}.${entryKey}`} onChange={onValueHere} compact />
    </div>
  );
});

// Rows are drawn in memoised runs so that a change to one entry of a large
// map re-renders one run, not every row. A key keeps its run for as long as
// the runs stay contiguous in the map's order, so a row is not remounted
// (losing text it has not stored yet) when other entries come or go.
export const MAP_CHUNK = 32;

interface MapRun {
  id: number;
  entries: [string, WexlValue][];
}

export function chunkEntries(entries: [string, WexlValue][], assigned: Map<string, number>, nextId: { value: number }): MapRun[] {
  if (assigned.size > entries.length * 2 + MAP_CHUNK) assigned.clear();
  const runs: MapRun[] = [];
  const closed = new Set<number>();
  for (const entry of entries) {
    const last = runs.at(-1);
    let id = assigned.get(entry[0]);
    // A new key, or one whose run is already behind (the order changed),
    // joins the run before it while that run has room.
    if (id === undefined || closed.has(id)) {
      id = last && last.entries.length < MAP_CHUNK ? last.id : nextId.value++;
      assigned.set(entry[0], id);
    }
    if (last && last.id === id) {
      last.entries.push(entry);
    } else {
      if (last) closed.add(last.id);
      runs.push({ id, entries: [entry] });
    }
  }
  return runs;
}

// A change of one entry's value made here (the map before and after it)
// lets the runs be carried over with only that entry's run replaced, instead
// of being worked out again over the whole map.
interface ValueEdit {
  before: ValueMap;
  after: ValueMap;
  key: string;
}

function useStableChunks(map: ValueMap, edit: ValueEdit | undefined, assigned: { current: Map<string, number> }): MapRun[] {
  const nextId = useRef({ value: 0 });
  const last = useRef<{ map: ValueMap; runs: MapRun[] } | undefined>(undefined);
  const previous = last.current;
  let runs: MapRun[];
  if (previous && previous.map === map) {
    runs = previous.runs;
  } else if (previous && edit && edit.before === previous.map && edit.after === map && assigned.current.has(edit.key)) {
    const id = assigned.current.get(edit.key);
    runs = previous.runs.map((run) =>
      run.id !== id ? run : { id, entries: run.entries.map((entry) => (entry[0] === edit.key ? [edit.key, map[edit.key]!] : entry)) },
    );
  } else {
    runs = chunkEntries(orderedEntries(map), assigned.current, nextId.current);
  }
  last.current = { map, runs };
  return runs;
}

interface MapChunkProps extends Omit<MapRowProps, "entryKey" | "value"> {
  entries: [string, WexlValue][];
  // A row's identity, which a rename carries over to the new name, so the row
  // (and the focus in its name field) stays while the name is typed.
  rowKey(key: string): number;
}

const sameRun = (a: MapChunkProps, b: MapChunkProps) =>
  a.label === b.label &&
  a.path === b.path &&
  a.taken === b.taken &&
  a.onRename === b.onRename &&
  a.onValue === b.onValue &&
  a.onRemove === b.onRemove &&
  a.rowKey === b.rowKey &&
  (a.entries === b.entries ||
    (a.entries.length === b.entries.length && a.entries.every(([key, value], i) => key === b.entries[i]![0] && value === b.entries[i]![1])));

const MapChunk = memo(function MapChunk({ entries, rowKey, ...row }: MapChunkProps) {
  return (
    <>
      {entries.map(([key, v]) => (
        <MapRow key={rowKey(key)} entryKey={key} value={v} {...row} />
      ))}
    </>
  );
}, sameRun);

// A map of more than one run draws only the runs near the screen; the others
// keep their place as blank boxes of their last drawn height (or an estimate
// from the rows drawn so far). A run stays drawn for as long as the editor
// lives once focus has been in it, so text a row holds but has not stored
// (a clashing name, an invalid number, a nested editor's own state) and its
// input errors are never lost by scrolling; the runs beside the focused one
// are drawn too, so Tab and Shift+Tab reach the next and previous rows. A
// field revealed inside the map draws its run before the reveal looks it up.
// Without an intersection observer every run is drawn.
const ROW_ESTIMATE = 32;
const OVERSCAN = "500px 0px";

const windowing = () => typeof IntersectionObserver !== "undefined";

function scrollParent(element: HTMLElement): HTMLElement | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll" || overflow === "overlay") return node;
  }
  return null;
}

const withId = (set: ReadonlySet<number>, id: number) => (set.has(id) ? set : new Set(set).add(id));

// The run holding the entry a path lies in (the longest key that fits, as
// keys may hold dots).
function runOfPath(target: string, path: string, chunks: MapRun[]): number | undefined {
  let found: { key: string; run: number } | undefined;
  for (const run of chunks) {
    for (const [key] of run.entries) {
      if ((found === undefined || key.length > found.key.length) && pathWithin(target, `${path}.${key}`)) found = { key, run: run.id };
    }
  }
  return found?.run;
}

function useRunWindow(chunks: MapRun[], path: string) {
  const windowed = chunks.length > 1 && windowing();
  const box = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState<ReadonlySet<number>>(() => new Set(chunks.slice(0, 1).map((run) => run.id)));
  // The observer's callback works on the set it last produced, not a render's.
  const nearNow = useRef(near);
  const [kept, setKept] = useState<ReadonlySet<number>>(() => {
    const revealed = recentReveal(path);
    const id = revealed === undefined ? undefined : runOfPath(revealed, path, chunks);
    return new Set(id === undefined ? [] : [id]);
  });
  const [focusedRun, setFocusedRun] = useState<number | undefined>();
  const heights = useRef(new Map<number, { height: number; rows: number }>());
  const rowHeight = useRef<number | undefined>(undefined);
  const observer = useRef<IntersectionObserver | null>(null);
  const latestChunks = useRef(chunks);
  latestChunks.current = chunks;

  useEffect(() => {
    if (!windowed || !box.current) return;
    const seen = new IntersectionObserver(
      (entries) => {
        let next: Set<number> | undefined;
        for (const entry of entries) {
          const target = entry.target as HTMLElement;
          if (!target.isConnected) {
            seen.unobserve(target);
            continue;
          }
          const id = Number(target.dataset.run);
          if (target.dataset.drawn === "true") {
            const rows = Number(target.dataset.rows);
            const height = entry.boundingClientRect.height;
            if (rows > 0 && height > 0) {
              heights.current.set(id, { height, rows });
              rowHeight.current ??= height / rows;
            }
          }
          const has = (next ?? nearNow.current).has(id);
          if (entry.isIntersecting !== has) {
            next ??= new Set(nearNow.current);
            if (entry.isIntersecting) next.add(id);
            else next.delete(id);
          }
        }
        if (next) {
          nearNow.current = next;
          setNear(next);
        }
      },
      { root: scrollParent(box.current), rootMargin: OVERSCAN },
    );
    for (const element of box.current.children) seen.observe(element);
    observer.current = seen;
    return () => {
      observer.current = null;
      seen.disconnect();
    };
  }, [windowed]);

  const observe = useCallback((element: HTMLDivElement | null) => {
    if (element) observer.current?.observe(element);
  }, []);

  const onFocus = useCallback((event: FocusEvent) => {
    let node = event.target as HTMLElement | null;
    while (node && node.parentElement !== box.current) node = node.parentElement;
    if (!node || node.dataset.run === undefined) return;
    const id = Number(node.dataset.run);
    setKept((set) => withId(set, id));
    setFocusedRun(id);
  }, []);

  useRevealListener(path, (target) => {
    if (!windowed) return;
    const id = runOfPath(target, path, latestChunks.current);
    if (id !== undefined) flushSync(() => setKept((set) => withId(set, id)));
  });

  const at = focusedRun === undefined ? -1 : chunks.findIndex((run) => run.id === focusedRun);
  const drawn = (index: number) => {
    if (!windowed) return true;
    const id = chunks[index]!.id;
    return near.has(id) || kept.has(id) || (at >= 0 && Math.abs(index - at) <= 1);
  };
  const placeholderHeight = (run: MapRun) => {
    const known = heights.current.get(run.id);
    const perRow = known ? known.height / known.rows : (rowHeight.current ?? ROW_ESTIMATE);
    return Math.round(perRow * run.entries.length);
  };
  return { box, observe, onFocus, drawn, placeholderHeight };
}

function renameKey(entries: ValueMap, from: string, to: string): ValueMap {
  return fromOrderedEntries(orderedEntries(entries).map(([key, v]) => [key === from ? to : key, v] as const));
}

function MapEditor({ value, label, path, onChange }: ValueEditorProps & { value: Extract<WexlValue, { type: "map" | "nativeMap" }> }) {
  const latest = useRef(value);
  latest.current = value;
  const lastEdit = useRef<ValueEdit | undefined>(undefined);
  const [removed, setRemoved] = useState<{ key: string; value: WexlValue; index: number } | undefined>();
  const [newKey, setNewKey] = useState("");
  const put = useCallback((entries: ValueMap) => onChange({ type: latest.current.type, value: entries }), [onChange]);
  const taken = useCallback((key: string) => Object.hasOwn(latest.current.value, key), []);
  const rowIds = useRef({ ids: new Map<string, number>(), next: 0 });
  // Which run each key is drawn in; a rename keeps its key's run too.
  const runOf = useRef(new Map<string, number>());
  const rowKey = useCallback((key: string) => {
    const rows = rowIds.current;
    let id = rows.ids.get(key);
    if (id === undefined) {
      id = rows.next++;
      rows.ids.set(key, id);
    }
    return id;
  }, []);
  const onRename = useCallback(
    (from: string, to: string) => {
      const rows = rowIds.current;
      const id = rows.ids.get(from);
      if (id !== undefined) {
        rows.ids.delete(from);
        rows.ids.set(to, id);
      }
      const run = runOf.current.get(from);
      if (run !== undefined) {
        runOf.current.delete(from);
        runOf.current.set(to, run);
      }
      put(renameKey(latest.current.value, from, to));
    },
    [put],
  );
  const onValue = useCallback(
    (key: string, next: WexlValue) => {
      const before = latest.current.value;
      const after = { ...before, [key]: next };
      lastEdit.current = { before, after, key };
      put(after);
    },
    [put],
  );
  const onRemove = useCallback(
    (key: string) => {
      const keys = orderedKeys(latest.current.value);
      setRemoved({ key, value: latest.current.value[key]!, index: keys.indexOf(key) });
      const { [key]: _gone, ...rest } = latest.current.value;
      put(withKeyOrder(rest, keys.filter((k) => k !== key)));
    },
    [put],
  );
  const undo = () => {
    if (!removed || taken(removed.key)) return;
    const entries = orderedEntries(value.value);
    entries.splice(removed.index, 0, [removed.key, removed.value]);
    put(fromOrderedEntries(entries));
    setRemoved(undefined);
  };
  const newKeyTaken = newKey !== "" && taken(newKey);
  const addField = () => {
    if (newKey === "" || newKeyTaken) return;
    put(withKeyOrder({ ...value.value, [newKey]: { type: "string", value: "" } }, [...orderedKeys(value.value), newKey]));
    setNewKey("");
  };
  useInputError(newKey === "" ? undefined : newKeyTaken ? "This name already exists." : "Add this field or clear its name before saving.", newKey !== "", `${path}`);
  const reserved = value.type === "map" ? singleDynamoTypeKey(value) : undefined;
  const chunks = useStableChunks(value.value, lastEdit.current, runOf);
  const runs = useRunWindow(chunks, path);

  return (
    <div className="wexl-map">
      {reserved !== undefined ? (
        <p role="note">A single reserved key uses DynamoDB typed notation. Choose Native map to keep it as an ordinary attribute map.</p>
      ) : null}
      <div className="wexl-map-runs" ref={runs.box} onFocus={runs.onFocus}>
        {chunks.map((chunk, index) => {
          const drawn = runs.drawn(index);
          return (
            <div
              key={chunk.id}
              ref={runs.observe}
              data-run={chunk.id}
              data-rows={chunk.entries.length}
              data-drawn={drawn}
              style={drawn ? undefined : { height: runs.placeholderHeight(chunk) }}
            >
              {drawn ? (
                <MapChunk entries={chunk.entries} rowKey={rowKey} label={label} path={path} taken={taken} onRename={onRename} onValue={onValue} onRemove={onRemove} />
              ) : null}
            </div>
          );
        })}
      </div>
      {removed && !taken(removed.key) ? (
        <button type="button" onClick={undo}>
          {`Undo remove ${removed.key === "" ? "field" : removed.key}`}
        </button>
      ) : null}
      <input
        aria-label={`New ${label} field name`}
        placeholder="New field name"
        value={newKey}
        onChange={(e) => setNewKey(e.target.value)}
        onKeyDown={(e) => {
          // Enter adds the field, as the button beside it does.
          if (e.key !== "Enter") return;
          e.preventDefault();
          addField();
        }}
      />
      {newKeyTaken ? <span role="alert">This name already exists.</span> : null}
      <button type="button" disabled={newKey === "" || newKeyTaken} onClick={addField}>
        Add field
      </button>
    </div>
  );
}

// ---- lists ----

export interface ListEntriesProps {
  items: readonly WexlValue[];
  label: string;
  path: string;
  onItems(items: WexlValue[]): void;
  template: () => WexlValue;
  firstExpanded?: number;
  addLabel?: string;
  renderItem(item: WexlValue, index: number, entryLabel: string, onItem: (value: WexlValue) => void): ReactNode;
}

// The collapsible entries of a list, shared by the value editor and the
// forms' list groups.
export function ListEntries({ items, label, path, onItems, template, firstExpanded, addLabel, renderItem }: ListEntriesProps) {
  const [collapsed, setCollapsed] = useState<Set<number>>(() => {
    const open = initiallyExpanded(items.length, firstExpanded);
    return new Set(items.map((_, i) => i).filter((i) => i >= open));
  });
  const [removed, setRemoved] = useState<{ value: WexlValue; index: number } | undefined>();
  const shift = (from: number, to: number) => {
    const next = [...items];
    const [moved] = next.splice(from, 1);
    next.splice(to, 0, moved!);
    onItems(next);
  };
  return (
    <div className="wexl-list">
      {items.map((item, index) => (
        <ListEntry
          key={index}
          index={index}
          count={items.length}
          item={item}
          entryLabel={`${label} ${index + 1}`}
          path={`${path}[${index}]`}
          collapsed={collapsed.has(index)}
          setCollapsed={(c) => setCollapsed((prev) => { const next = new Set(prev); if (c) next.add(index); else next.delete(index); return next; })}
          onUp={() => shift(index, index - 1)}
          onDown={() => shift(index, index + 1)}
          onDuplicate={() => onItems([...items.slice(0, index + 1), item, ...items.slice(index + 1)])}
          onRemove={() => {
            setRemoved({ value: item, index });
            onItems(items.filter((_, i) => i !== index));
          }}
        >
          {renderItem(item, index, `${label} ${index + 1}`, (next) => onItems(items.map((old, i) => (i === index ? next : old))))}
        </ListEntry>
      ))}
      {removed ? (
        <button
          type="button"
          onClick={() => {
            const next = [...items];
            next.splice(Math.min(removed.index, next.length), 0, removed.value);
            onItems(next);
            setRemoved(undefined);
          }}
        >
          {`Undo remove entry ${removed.index + 1}`}
        </button>
      ) : null}
      <button type="button" onClick={() => onItems([...items, template()])}>
        {`Add ${(addLabel ?? label).toLowerCase()}`}
      </button>
    </div>
  );
}

interface ListEntryProps {
  index: number;
  count: number;
  item: WexlValue;
  entryLabel: string;
  path: string;
  collapsed: boolean;
  setCollapsed(collapsed: boolean): void;
  onUp(): void;
  onDown(): void;
  onDuplicate(): void;
  onRemove(): void;
  children: ReactNode;
}

function ListEntry({ index, count, item, entryLabel, path, collapsed, setCollapsed, onUp, onDown, onDuplicate, onRemove, children }: ListEntryProps) {
  const hasError = useErrorsUnder(path);
  useEffect(() => {
    if (hasError && collapsed) setCollapsed(false);
  }, [hasError, collapsed, setCollapsed]);
  return (
    <section className="wexl-list-entry" aria-label={entryLabel} data-field-path={path}>
      <header>
        <button
          type="button"
          aria-expanded={!collapsed}
          disabled={!collapsed && hasError}
          title={!collapsed && hasError ? "Resolve the input error before collapsing this entry." : undefined}
          onClick={() => setCollapsed(!collapsed)}
        >
          {entryLabel}
        </button>
        <span className="wexl-entry-summary">{entrySummary(item)}</span>
        <button type="button" aria-label={`Move ${entryLabel} up`} disabled={index === 0} onClick={onUp}>↑</button>
        <button type="button" aria-label={`Move ${entryLabel} down`} disabled={index === count - 1} onClick={onDown}>↓</button>
        <button type="button" aria-label={`Duplicate ${entryLabel}`} onClick={onDuplicate}>⧉</button>
        <button type="button" aria-label={`Remove ${entryLabel}`} onClick={onRemove}>×</button>
      </header>
      {collapsed ? null : children}
    </section>
  );
}

function ListEditor({ value, label, path, onChange, listTemplate }: ValueEditorProps & { value: Extract<WexlValue, { type: "list" }> }) {
  return (
    <ListEntries
      items={value.value}
      label={label}
      path={path}
      onItems={(items) => onChange({ type: "list", value: items })}
      template={listTemplate ?? (() => ({ type: "string", value: "" }))}
      renderItem={(item, index, entryLabel, onItem) => <ValueEditor value={item} label={entryLabel} path={`${path}[${index}]`} onChange={onItem} />}
    />
  );
}

// ---- sets ----

function SetEditor({ value, label, path, onChange }: ValueEditorProps & { value: SetValue }) {
  const [removed, setRemoved] = useState<{ member: string | number[]; index: number } | undefined>();
  const error = setError(value);
  useInputError(error, false, path);
  const members = value.value as (string | number[])[];
  const put = (next: (string | number[])[]) => onChange({ type: value.type, value: next } as SetValue);
  return (
    <div className="wexl-set">
      {members.map((member, index) => {
        const memberLabel = `${label} member ${index + 1}`;
        const memberPath = `${path}[${index}]`;
        const replace = (next: string | number[]) => put(members.map((m, i) => (i === index ? next : m)));
        return (
          <div key={index}>
            {value.type === "binarySet" ? (
              <Base64Input bytes={member as number[]} label={memberLabel} path={memberPath} onBytes={replace} />
            ) : value.type === "numberSet" ? (
              <NumberInput kind="decimal" value={member as string} label={memberLabel} path={memberPath} onValue={(v) => replace(String(v))} />
            ) : (
              <input aria-label={memberLabel} value={member as string} onChange={(e) => replace(e.target.value)} />
            )}
            <button
              type="button"
              aria-label={`Remove ${label} member ${index + 1}`}
              onClick={() => {
                setRemoved({ member, index });
                put(members.filter((_, i) => i !== index));
              }}
            >
              ×
            </button>
          </div>
        );
      })}
      {removed ? (
        <button
          type="button"
          onClick={() => {
            const next = [...members];
            next.splice(Math.min(removed.index, next.length), 0, removed.member);
            put(next);
            setRemoved(undefined);
          }}
        >
          Undo remove member
        </button>
      ) : null}
      <button type="button" onClick={() => put([...members, value.type === "binarySet" ? [] : ""])}>
        Add member
      </button>
      {error ? <span role="alert">{error}</span> : null}
    </div>
  );
}
