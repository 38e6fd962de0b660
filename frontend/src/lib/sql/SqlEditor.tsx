import { type CompletionSource } from "@codemirror/autocomplete";
import { sql, type SQLNamespace } from "@codemirror/lang-sql";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { forEachDiagnostic, forceLinting, linter, type Diagnostic } from "@codemirror/lint";
import { Compartment, EditorState, Prec, RangeSet, type Extension } from "@codemirror/state";
import { EditorView, gutter, GutterMarker, hoverTooltip, keymap, type Tooltip } from "@codemirror/view";
import { tags } from "@lezer/highlight";
import { basicSetup } from "codemirror";
import { useEffect, useRef } from "react";

import { resolvedThemeClass, systemPrefersDark, useOptionalTheme } from "../theme/ThemeProvider";

import { DUCKDB_KEYWORD_SET, SQL_DIALECTS, type SqlDialectName } from "./dialects";
import { loadSqlParser, parseDiagnostics } from "./lint";
import { catalogDefaultSchema, catalogSchema, columnDetail, cteCompletionSource, tableSchema, type SqlCatalog, type SqlColumn } from "./schema";

export interface SqlEditorProps {
  value: string;
  onChange: (value: string) => void;
  height?: number | string;
  readOnly?: boolean;
  onRun?: () => void;
  columns?: readonly SqlColumn[];
  tableAlias?: string;
  dialect?: SqlDialectName;
  catalog?: SqlCatalog;
  extensions?: readonly Extension[];
}

export const LINT_DELAY_MS = 250;
export const HOVER_DELAY_MS = 300;

// The check of DuckDB texts: the parser comes with the first check.
export function sqlParserLinter(): Extension {
  return linter(
    async (view) => {
      const parser = await loadSqlParser();
      return parseDiagnostics(parser, view.state.doc);
    },
    { delay: LINT_DELAY_MS },
  );
}

// Hover texts of keywords, the queried tables and their columns.
export function hoverText(word: string, tableAlias: string, columns: readonly SqlColumn[]): string | null {
  const lower = word.toLowerCase();
  if (lower === tableAlias.toLowerCase()) return `Table ${tableAlias}`;
  if (lower === "history") return "Table history (every snapshot of this table, with snapshot_id)";
  const column = columns.find((c) => c.name.toLowerCase() === lower);
  if (column) {
    const inHistory = column.historyDataType === undefined ? "" : ` (${column.historyDataType} in history)`;
    return `${column.name}: ${columnDetail(column)}${inHistory}`;
  }
  if (lower === "snapshot_id") return "snapshot_id: partition";
  if (DUCKDB_KEYWORD_SET.has(lower)) return `Keyword ${word.toUpperCase()}`;
  return null;
}

function sqlHover(tableAlias: string, columns: readonly SqlColumn[]): Extension {
  return hoverTooltip(
    (view, pos): Tooltip | null => {
      const line = view.state.doc.lineAt(pos);
      const offset = pos - line.from;
      const text = line.text;
      let start = offset;
      let end = offset;
      while (start > 0 && /[\w$]/.test(text[start - 1]!)) start -= 1;
      while (end < text.length && /[\w$]/.test(text[end]!)) end += 1;
      if (start === end) return null;
      const message = hoverText(text.slice(start, end), tableAlias, columns);
      if (message === null) return null;
      return {
        pos: line.from + start,
        end: line.from + end,
        above: true,
        create: () => {
          const dom = document.createElement("div");
          dom.className = "cm-sql-hover";
          // Names come from the data: always text, never markup.
          dom.textContent = message;
          return { dom };
        },
      };
    },
    { hoverTime: HOVER_DELAY_MS },
  );
}

class StructureMarker extends GutterMarker {
  override elementClass: string;
  constructor(readonly error: boolean) {
    super();
    this.elementClass = error ? "cm-sql-structure cm-sql-structure-error" : "cm-sql-structure";
  }
  override eq(other: StructureMarker) {
    return other.error === this.error;
  }
}

// Lines of the statement under the cursor, marked in a thin gutter; the
// mark turns to the error colour while a diagnostic sits in the statement.
function statementLines(state: EditorState, diagnostics: readonly Diagnostic[]) {
  const doc = state.doc;
  const text = doc.toString();
  const head = state.selection.main.head;
  const before = text.lastIndexOf(";", head - 1);
  const afterAt = text.indexOf(";", head);
  const from = before < 0 ? 0 : before + 1;
  const to = afterAt < 0 ? text.length : afterAt;
  const error = diagnostics.some((d) => d.from <= to && d.to >= from);
  const marks = [];
  const first = doc.lineAt(Math.min(from, doc.length)).number;
  const last = doc.lineAt(Math.min(to, doc.length)).number;
  for (let n = first; n <= last; n += 1) {
    const line = doc.line(n);
    if (line.text.trim() !== "" || (n === first && n === last)) marks.push(new StructureMarker(error).range(line.from));
  }
  return RangeSet.of(marks);
}

function structureGutter(): Extension {
  return gutter({
    class: "cm-sql-structure-gutter",
    markers: (view) => {
      const diagnostics: Diagnostic[] = [];
      forEachDiagnostic(view.state, (d, from, to) => {
        if (d.severity === "error") diagnostics.push({ ...d, from, to });
      });
      return statementLines(view.state, diagnostics);
    },
  });
}

const baseTheme = EditorView.baseTheme({
  ".cm-sql-structure-gutter": { width: "4px", minWidth: "4px" },
  ".cm-sql-structure-gutter .cm-gutterElement": { padding: "0" },
  ".cm-sql-structure": { background: "var(--color-primary, #2563eb)", opacity: "0.25" },
  "&.cm-focused .cm-sql-structure": { opacity: "1" },
  ".cm-sql-structure-error": { background: "var(--color-destructive, #dc2626)" },
  "&:not(.cm-focused) .cm-sql-structure-gutter": { visibility: "hidden" },
  ".cm-sql-hover": { padding: "2px 6px", fontSize: "12px" },
});

const darkTheme = EditorView.theme(
  {
    "&": { backgroundColor: "#1e1e20", color: "#e4e4e7" },
    ".cm-gutters": { backgroundColor: "#1e1e20", color: "#71717a", border: "none" },
    ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: "#27272a" },
    ".cm-content": { caretColor: "#e4e4e7" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground": { backgroundColor: "#3f3f46" },
  },
  { dark: true },
);

// The dark theme's token colours, each readable (WCAG AA) on its background:
// the standard highlight colours are made for a light page (its keywords are
// a dark purple that all but vanishes on near-black).
export const DARK_SQL = {
  background: "#1e1e20",
  tokens: {
    keyword: "#c4b5fd",
    string: "#fca5a5",
    number: "#86efac",
    bool: "#93c5fd",
    comment: "#a1a1aa",
    typeName: "#67e8f9",
    operator: "#d4d4d8",
    variable: "#e4e4e7",
    invalid: "#fca5a5",
  },
} as const;

const darkSqlHighlight = HighlightStyle.define(
  [
    { tag: [tags.keyword, tags.operatorKeyword, tags.modifier, tags.controlKeyword], color: DARK_SQL.tokens.keyword },
    { tag: [tags.string, tags.special(tags.string)], color: DARK_SQL.tokens.string },
    { tag: tags.number, color: DARK_SQL.tokens.number },
    { tag: [tags.bool, tags.null, tags.atom], color: DARK_SQL.tokens.bool },
    { tag: [tags.comment, tags.lineComment, tags.blockComment], color: DARK_SQL.tokens.comment, fontStyle: "italic" },
    { tag: [tags.typeName, tags.standard(tags.name)], color: DARK_SQL.tokens.typeName },
    { tag: [tags.operator, tags.punctuation, tags.bracket], color: DARK_SQL.tokens.operator },
    { tag: [tags.name, tags.special(tags.name), tags.propertyName], color: DARK_SQL.tokens.variable },
    { tag: tags.invalid, color: DARK_SQL.tokens.invalid },
  ],
  { themeType: "dark" },
);

const lightTheme = EditorView.theme({ ".cm-gutters": { border: "none" } });

interface DynamicConfig {
  dialect: SqlDialectName;
  readOnly: boolean;
  columns: readonly SqlColumn[];
  tableAlias: string;
  catalog: SqlCatalog | undefined;
  dark: boolean;
  extensions: readonly Extension[];
}

// Every extension that depends on the props.
export function sqlEditorExtensions(config: DynamicConfig): Extension[] {
  const info = SQL_DIALECTS[config.dialect];
  const schema: SQLNamespace =
    config.dialect === "dsql" ? catalogSchema(config.catalog ?? { schemas: [] }) : tableSchema(config.tableAlias, config.columns);
  const language = sql({
    dialect: info.dialect,
    schema,
    ...(config.dialect === "dsql" ? { defaultSchema: catalogDefaultSchema(config.catalog) } : { defaultTable: config.tableAlias }),
  });
  const out: Extension[] = [language, EditorState.readOnly.of(config.readOnly), config.dark ? [darkTheme, syntaxHighlighting(darkSqlHighlight)] : lightTheme];
  if (info.cteCompletion) out.push(info.dialect.language.data.of({ autocomplete: cteCompletionSource as CompletionSource }));
  if (info.parserCheck) out.push(sqlParserLinter(), structureGutter(), sqlHover(config.tableAlias, config.columns));
  out.push(...config.extensions);
  return out;
}

// One empty list for every editor without extra extensions: a new array on
// each render would reconfigure the editor each time.
const NO_EXTENSIONS: readonly Extension[] = [];
const NO_COLUMNS: readonly SqlColumn[] = [];

function usePrefersDark(): boolean {
  const theme = useOptionalTheme()?.theme ?? "system";
  return resolvedThemeClass(theme, systemPrefersDark()) === "dark";
}

// The SQL code editor of every SQL screen.
export function SqlEditor({
  value,
  onChange,
  height = 220,
  readOnly = false,
  onRun,
  columns = NO_COLUMNS,
  tableAlias = "snapshot",
  dialect = "duckdb",
  catalog,
  extensions = NO_EXTENSIONS,
}: SqlEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const dynamic = useRef(new Compartment());
  const latest = useRef({ onChange, onRun, readOnly });
  latest.current = { onChange, onRun, readOnly };
  const dark = usePrefersDark();

  const config: DynamicConfig = { dialect, readOnly, columns, tableAlias, catalog, dark, extensions };
  const configRef = useRef(config);
  configRef.current = config;

  useEffect(() => {
    if (!host.current) return;
    const runKeys = Prec.highest(
      keymap.of([
        {
          key: "Mod-Enter",
          run: () => {
            const { onRun: run, readOnly: locked } = latest.current;
            if (locked || !run) return false;
            run();
            return true;
          },
        },
      ]),
    );
    const created = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: value,
        extensions: [
          basicSetup,
          EditorView.lineWrapping,
          baseTheme,
          runKeys,
          dynamic.current.of(sqlEditorExtensions(configRef.current)),
          EditorView.updateListener.of((update) => {
            if (update.docChanged) latest.current.onChange(update.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = created;
    return () => {
      created.destroy();
      view.current = null;
    };
    // The view is made once; later prop changes reconfigure it below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const current = view.current;
    if (!current) return;
    current.dispatch({ effects: dynamic.current.reconfigure(sqlEditorExtensions(configRef.current)) });
    forceLinting(current);
    // Columns and catalogues arrive as new arrays; compare what they hold.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dialect, readOnly, tableAlias, dark, JSON.stringify(columns), JSON.stringify(catalog ?? null), extensions]);

  useEffect(() => {
    const current = view.current;
    if (!current) return;
    const text = current.state.doc.toString();
    if (text !== value) current.dispatch({ changes: { from: 0, to: text.length, insert: value } });
  }, [value]);

  return (
    <div
      ref={host}
      className="overflow-hidden rounded border border-neutral-300 text-sm dark:border-neutral-700 [&_.cm-editor]:h-full"
      style={{ height: typeof height === "number" ? `${height}px` : height }}
      data-testid="sql-editor"
    />
  );
}

export default SqlEditor;
