import type { EditorView } from "@codemirror/view";
import { DropdownMenu, Popover } from "radix-ui";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { useTabs } from "../../lib/tabs/TabProvider";
import type { DsqlTab } from "../../lib/tabs/types";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { SqlEditor, useDraftSql } from "../../lib/sql";
import { tableKey, useDescribedColumns, useDsqlCatalog } from "../catalog/queries";
import { statementColumnCompletion, type StatementColumn } from "./columnCompletion";
import { dsqlRunCommands } from "../commands";
import { SessionBar, SessionNotices, Spinner } from "../session/SessionBar";
import { useDsqlTabState, useDsqlTabStore } from "../store/useDsqlTab";
import type { DsqlRunTarget, DsqlRunTargetRequest, DsqlTextRange } from "../../lib/ipc/types/dsql";
import { consoleEditorExtensions, markedErrorPosition, setConsoleMarks, type ConsoleEditorHooks } from "./editorMarks";
import { ResultsPanel } from "./ResultsPanel";
import { selectedStatement } from "./results";
import { catalogRelations, editorCatalog, statementTables, tableUnderCursor, type TableRef } from "./tableUnderCursor";
import {
  ROW_LIMIT_OPTIONS,
  effectiveRowLimit,
  parseCustomLimit,
  rowLimitLabel,
  rowLimitNote,
  rowLimitValueText,
} from "./rowLimit";

export const RUN_TARGET_DELAY_MS = 150;

interface Caret {
  cursor: number;
  selection: DsqlTextRange | null;
}

// What "Run current" would cover, asked once the text and caret rest; an
// answer counts only for the script it was computed for.
function useRunTargetPreview(script: string, caret: Caret): DsqlRunTarget | null {
  const ipc = useIpc();
  const [preview, setPreview] = useState<{ script: string; target: DsqlRunTarget } | null>(null);
  const { cursor, selection } = caret;
  const start = selection?.start ?? null;
  const end = selection?.end ?? null;
  useEffect(() => {
    if (script.trim() === "") return;
    let live = true;
    const timer = setTimeout(() => {
      dsqlRunCommands(ipc)
        .runTarget({ script, cursor, selection: start === null || end === null ? null : { start, end }, runAll: false, rowLimit: null })
        .then(
          (target) => live && setPreview({ script, target }),
          (error: unknown) => {
            if (!live) return;
            console.error("Failed to resolve the DSQL run target", error);
            setPreview(null);
          },
        );
    }, RUN_TARGET_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [ipc, script, cursor, start, end]);
  return preview && preview.script === script ? preview.target : null;
}

// The connection's catalogue, shared through the query cache with the
// sidebar's tree: loaded once, kept until a reload replaces it.
function useCatalogRelations(connectionId: string): TableRef[] {
  const { catalog } = useDsqlCatalog(connectionId);
  return useMemo(() => catalogRelations(catalog), [catalog]);
}

function RowLimitMenu({ value, onChange }: { value: number | null; onChange: (limit: number | null) => void }) {
  const [custom, setCustom] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const choose = (limit: number | null) => {
    onChange(limit);
    setOpen(false);
  };
  const applyCustom = () => {
    const parsed = parseCustomLimit(custom);
    if (typeof parsed === "number") {
      setError(null);
      choose(parsed);
    } else setError(parsed.error);
  };
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger asChild>
        <button type="button" aria-label={`Row limit: ${rowLimitValueText(value)}`} className="rounded border bg-white px-2 py-0.5 text-xs dark:bg-neutral-900">
          {rowLimitLabel(value)}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="z-50 w-72 rounded border bg-white p-2 text-sm shadow dark:bg-neutral-900" align="end">
          <div role="radiogroup" aria-label="Row limit" className="flex flex-col">
            {ROW_LIMIT_OPTIONS.map((option) => (
              <button
                key={String(option.value)}
                type="button"
                role="radio"
                aria-checked={option.value === value}
                className="px-2 py-0.5 text-left hover:bg-neutral-100 dark:hover:bg-neutral-800"
                onClick={() => choose(option.value)}
              >
                {option.value === null ? "No limit" : rowLimitValueText(option.value)}
                {option.note && <span className="ml-1 text-neutral-500">({option.note})</span>}
              </button>
            ))}
          </div>
          <label className="mt-2 block text-xs">
            Custom, 1 to 500,000
            <input
              className="mt-1 block w-full rounded border px-1"
              placeholder="2500"
              inputMode="numeric"
              value={custom}
              onChange={(event) => setCustom(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") {
                  event.preventDefault();
                  applyCustom();
                }
              }}
            />
          </label>
          {error && (
            <div role="alert" className="text-xs text-red-700">
              {error}
            </div>
          )}
          <p className="mt-2 text-xs text-neutral-500">{rowLimitNote(value)}</p>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

// The SQL workbench of one DSQL connection: script editor, row limit, run
// buttons, session bar and results.
export function DsqlConsole({ tab, connectionId }: { tab: DsqlTab; connectionId: string }) {
  const store = useDsqlTabStore();
  const state = useDsqlTabState(tab.id);
  const { updateDsqlTabState } = useTabs();
  const persist = useCallback((id: string, text: string) => updateDsqlTabState(id, { queryText: text }), [updateDsqlTabState]);
  const draft = useDraftSql(tab.id, tab.queryText, persist);
  const script = draft.sqlText;
  const [caret, setCaret] = useState<Caret>({ cursor: 0, selection: null });
  const rowLimit = effectiveRowLimit(tab.rowLimit);
  const busy = state.starting || state.run?.state === "running";
  const blank = script.trim() === "";

  useEffect(() => {
    void store.attach(tab.id, connectionId);
  }, [store, tab.id, connectionId]);

  const preview = useRunTargetPreview(script, caret);
  const relations = useCatalogRelations(connectionId);

  // The table under the cursor and the statement's tables, published for the
  // Schema panel; the run target's first statement bounds the search once
  // the preview for this very text is in.
  const firstRange = preview?.statements[0]?.range ?? null;
  const rangeStart = firstRange?.start ?? null;
  const rangeEnd = firstRange?.end ?? null;
  const { under, tables } = useMemo(() => {
    const range = rangeStart !== null && rangeEnd !== null ? { start: rangeStart, end: rangeEnd } : null;
    const at = tableUnderCursor(script, caret.cursor, range, relations);
    return { under: at, tables: statementTables(script, range, relations, at) };
  }, [script, caret.cursor, rangeStart, rangeEnd, relations]);
  useEffect(() => store.publishCursorTables(tab.id, under, tables), [store, tab.id, under, tables]);

  // The statement's tables are described for their columns: qualified names
  // complete from the catalogue, plain words from these tables' columns.
  const described = useDescribedColumns(connectionId, tables);
  const catalog = useMemo(() => editorCatalog(relations, described), [relations, described]);
  const columnsRef = useRef<StatementColumn[]>([]);
  columnsRef.current = tables.flatMap((t) => described.get(tableKey(t.schema, t.table)) ?? []);

  const start = useCallback(
    (target: DsqlRunTargetRequest) => {
      draft.flushDraft();
      void store.run(tab.id, connectionId, target);
    },
    [draft, store, tab.id, connectionId],
  );
  const view = useRef<EditorView | null>(null);
  // Runs what the editor holds now: a key press may come before React has
  // seen the last keystroke or caret move.
  const run = useCallback(
    (runAll: boolean) => {
      const current = view.current;
      const text = current ? current.state.doc.toString() : script;
      if (text.trim() === "") return;
      const main = current?.state.selection.main;
      const cursor = main ? main.head : caret.cursor;
      const selection = main ? (main.empty ? null : { start: main.from, end: main.to }) : caret.selection;
      start({ script: text, cursor, selection: runAll ? null : selection, runAll, rowLimit });
    },
    [start, script, caret, rowLimit],
  );

  const hooks = useRef<ConsoleEditorHooks>({ onSelection: () => {}, onRun: () => {}, onView: () => {} });
  hooks.current = {
    onSelection: (cursor, selection) =>
      setCaret((old) => (old.cursor === cursor && old.selection?.start === selection?.start && old.selection?.end === selection?.end ? old : { cursor, selection })),
    onRun: run,
    onView: (v) => {
      view.current = v;
    },
  };
  const extensions = useMemo(() => [...consoleEditorExtensions(hooks), statementColumnCompletion(() => columnsRef.current)], []);

  // Marks: the preview's lines, and the error of a run started on this very script.
  const selected = selectedStatement(state);
  const errorAt =
    state.run && state.runRequest?.script === script ? markedErrorPosition(state.run.statements, selected?.span.index ?? null) : null;
  const first = preview?.statements[0];
  const last = preview?.statements.at(-1);
  const startLine = first?.startLine ?? null;
  const endLine = last?.endLine ?? null;
  const fromSelection = preview?.fromSelection ?? false;
  useEffect(() => {
    const current = view.current;
    if (!current || current.state.doc.toString() !== script) return;
    current.dispatch({
      effects: setConsoleMarks.of({
        target: startLine !== null && endLine !== null ? { startLine, endLine, fromSelection } : null,
        errorAt,
      }),
    });
  }, [script, startLine, endLine, fromSelection, errorAt]);

  return (
    // SQL reads as typed: no ligatures in the monospace face.
    <div className="flex h-full min-h-0 flex-col" style={{ fontVariantLigatures: "none" }} data-testid="dsql-console">
      <SessionBar tabId={tab.id} runScript={start} />
      <SessionNotices tabId={tab.id} />
      <div className="relative p-2">
        <SqlEditor value={script} onChange={draft.setSqlText} dialect="dsql" height={260} catalog={catalog} extensions={extensions} />
        <div className="absolute bottom-4 right-4 flex items-center gap-2">
          {preview && !blank && (
            <span className="text-xs text-neutral-500" data-testid="dsql-run-target">
              {preview.description}
            </span>
          )}
          <RowLimitMenu value={rowLimit} onChange={(limit) => updateDsqlTabState(tab.id, { rowLimit: limit })} />
          <div className="flex">
            <button
              type="button"
              className="flex items-center gap-1 rounded-l bg-blue-600 px-3 py-1 text-xs text-white disabled:opacity-50"
              disabled={busy || blank}
              onClick={() => run(false)}
            >
              {busy ? (
                <>
                  <Spinner /> Running…
                </>
              ) : (
                <>
                  Run current <kbd className="opacity-70">Ctrl+Enter</kbd>
                </>
              )}
            </button>
            <DropdownMenu.Root>
              <DropdownMenu.Trigger asChild>
                <button type="button" aria-label="More run options" className="rounded-r border-l border-blue-400 bg-blue-600 px-1 text-xs text-white disabled:opacity-50" disabled={busy || blank}>
                  ▾
                </button>
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content className="z-50 rounded border bg-white p-1 text-sm shadow dark:bg-neutral-900" align="end">
                  <DropdownMenu.Item className="flex cursor-pointer gap-4 px-2 py-1" onSelect={() => run(true)}>
                    Run all <kbd className="ml-auto opacity-70">Ctrl+Shift+Enter</kbd>
                  </DropdownMenu.Item>
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
          </div>
        </div>
      </div>
      <div className="min-h-0 flex-1 border-t">
        <ResultsPanel tabId={tab.id} script={state.runRequest?.script ?? null} />
      </div>
    </div>
  );
}
