import { Prec, StateEffect, StateField, type EditorState, type Extension } from "@codemirror/state";
import { Decoration, EditorView, keymap, ViewPlugin, type DecorationSet } from "@codemirror/view";

import type { DsqlStatementResult, DsqlTextRange } from "../../lib/ipc/types/dsql";

// What the console marks in its editor: the lines "Run current" covers and
// the word an error points at.
export interface ConsoleMarks {
  target: { startLine: number; endLine: number; fromSelection: boolean } | null;
  errorAt: number | null;
}

export interface ConsoleEditorHooks {
  onSelection: (cursor: number, selection: DsqlTextRange | null) => void;
  onRun: (runAll: boolean) => void;
  onView: (view: EditorView | null) => void;
}

export const setConsoleMarks = StateEffect.define<ConsoleMarks>();

const targetCursor = Decoration.line({ class: "cm-dsql-target" });
const targetSelection = Decoration.line({ class: "cm-dsql-target cm-dsql-target-selection" });
const errorLine = Decoration.line({ class: "cm-dsql-error-line" });
const errorWord = Decoration.mark({ class: "cm-dsql-error-word" });

// The marked word of an error: from the position (clamped into the text)
// over the identifier characters after it, 1 to 256 characters.
export function errorWordRange(text: string, position: number): { from: number; to: number } {
  const from = Math.max(0, Math.min(Math.floor(position), Math.max(0, text.length - 1)));
  let to = from;
  while (to < text.length && to - from < 256 && /[A-Za-z0-9_$]/.test(text[to]!)) to += 1;
  return { from, to: Math.max(to, Math.min(from + 1, text.length)) };
}

function build(state: EditorState, marks: ConsoleMarks): DecorationSet {
  const doc = state.doc;
  const ranges = [];
  const lines = new Map<number, Decoration[]>();
  const add = (n: number, d: Decoration) => lines.set(n, [...(lines.get(n) ?? []), d]);
  if (marks.target) {
    const first = Math.max(1, Math.min(marks.target.startLine, doc.lines));
    const last = Math.max(first, Math.min(marks.target.endLine, doc.lines));
    for (let n = first; n <= last; n += 1) add(n, marks.target.fromSelection ? targetSelection : targetCursor);
  }
  let word: { from: number; to: number } | null = null;
  if (marks.errorAt !== null && doc.length > 0) {
    word = errorWordRange(doc.toString(), marks.errorAt);
    add(doc.lineAt(word.from).number, errorLine);
  }
  for (const [n, decorations] of [...lines.entries()].sort((a, b) => a[0] - b[0])) {
    const at = doc.line(n).from;
    for (const d of decorations) ranges.push(d.range(at));
  }
  if (word && word.to > word.from) ranges.push(errorWord.range(word.from, word.to));
  return Decoration.set(ranges, true);
}

const marksField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(value, tr) {
    let next = value.map(tr.changes);
    for (const effect of tr.effects) if (effect.is(setConsoleMarks)) next = build(tr.state, effect.value);
    return next;
  },
  provide: (field) => EditorView.decorations.from(field),
});

const theme = EditorView.baseTheme({
  ".cm-dsql-target": { backgroundColor: "rgba(37, 99, 235, 0.06)" },
  ".cm-dsql-target-selection": { backgroundColor: "rgba(124, 58, 237, 0.10)" },
  ".cm-dsql-error-line": { backgroundColor: "rgba(220, 38, 38, 0.10)" },
  ".cm-dsql-error-word": { textDecoration: "underline wavy #dc2626", textDecorationSkipInk: "none" },
  // Room under the text for the floating run controls.
  ".cm-content": { paddingBottom: "44px" },
});

// The console's additions to the shared editor; made once per console and
// fed through `hooks`, whose functions may change between renders.
export function consoleEditorExtensions(hooks: { current: ConsoleEditorHooks }): Extension[] {
  return [
    marksField,
    theme,
    Prec.highest(
      keymap.of([
        { key: "Shift-Mod-Enter", run: () => (hooks.current.onRun(true), true) },
        { key: "Mod-Enter", run: () => (hooks.current.onRun(false), true) },
      ]),
    ),
    EditorView.updateListener.of((update) => {
      if (!update.selectionSet && !update.docChanged) return;
      const main = update.state.selection.main;
      hooks.current.onSelection(main.head, main.empty ? null : { start: main.from, end: main.to });
    }),
    ViewPlugin.define((view) => {
      hooks.current.onView(view);
      return { destroy: () => hooks.current.onView(null) };
    }),
  ];
}

// The error the editor marks: of the statements with a positioned error
// (not those never run), the selected tab's, else the first.
export function markedErrorPosition(statements: readonly DsqlStatementResult[], selectedIndex: number | null): number | null {
  const marked = statements.filter((s) => s.state !== "notRun" && s.error && typeof s.error.scriptPosition === "number");
  const chosen = marked.find((s) => s.span.index === selectedIndex) ?? marked[0];
  return chosen ? (chosen.error!.scriptPosition as number) : null;
}
