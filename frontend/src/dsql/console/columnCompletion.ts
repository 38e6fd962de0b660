import type { Completion, CompletionContext, CompletionResult, CompletionSource } from "@codemirror/autocomplete";
import { syntaxTree } from "@codemirror/language";
import { EditorState, type Extension } from "@codemirror/state";

export interface StatementColumn {
  name: string;
  typeName: string;
}

// Nodes whose text is no place for a column name.
const NOT_SQL = new Set(["String", "LineComment", "BlockComment", "QuotedIdentifier", "Number"]);

// Completes the columns of the statement's tables while a plain word is
// typed (a qualified name, "t.", is the catalogue's to complete). A name two
// tables share is offered once, with each type it has.
export function statementColumnSource(columns: () => readonly StatementColumn[]): CompletionSource {
  return (context: CompletionContext): CompletionResult | null => {
    const word = context.matchBefore(/[A-Za-z_][A-Za-z0-9_$]*/);
    if (!word && !context.explicit) return null;
    const from = word ? word.from : context.pos;
    if (from > 0 && context.state.sliceDoc(from - 1, from) === ".") return null;
    if (NOT_SQL.has(syntaxTree(context.state).resolveInner(context.pos, -1).name)) return null;
    const types = new Map<string, string[]>();
    for (const column of columns()) {
      const seen = types.get(column.name) ?? [];
      if (!seen.includes(column.typeName)) seen.push(column.typeName);
      types.set(column.name, seen);
    }
    if (types.size === 0) return null;
    const options: Completion[] = [...types].map(([name, typeNames]) => ({ label: name, type: "property", detail: typeNames.join(", "), boost: 10 }));
    return { from, options, validFor: /^[A-Za-z0-9_$]*$/ };
  };
}

export function statementColumnCompletion(columns: () => readonly StatementColumn[]): Extension {
  const source = statementColumnSource(columns);
  return EditorState.languageData.of(() => [{ autocomplete: source }]);
}
