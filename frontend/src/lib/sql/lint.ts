import type { Diagnostic } from "@codemirror/lint";
import type { Text } from "@codemirror/state";

// The parser check of DuckDB snapshot queries. The parser library has no
// DuckDB grammar (it refuses the name and so would flag every text); DuckDB's
// SQL descends from PostgreSQL's, so its PostgreSQL grammar checks the text.
// The grammar is fetched the first time a text is checked.

export interface SqlParser {
  astify(sql: string, options?: { database?: string }): unknown;
}

export const PARSER_DATABASE = "PostgreSQL";

let parserLoad: Promise<SqlParser> | null = null;

export function loadSqlParser(): Promise<SqlParser> {
  parserLoad ??= import("node-sql-parser/build/postgresql").then((module) => {
    const exported = module as unknown as { Parser?: new () => SqlParser; default?: { Parser: new () => SqlParser } };
    const Parser = exported.Parser ?? exported.default!.Parser;
    return new Parser();
  });
  parserLoad.catch(() => {
    parserLoad = null;
  });
  return parserLoad;
}

interface ParseFailure {
  message?: unknown;
  location?: { start?: { line?: number; column?: number } };
}

// Diagnostics of `doc`: none for a blank text; a parse error becomes one
// error one character long at its 1-based line and column.
export function parseDiagnostics(parser: SqlParser, doc: Text): Diagnostic[] {
  const text = doc.toString();
  if (text.trim() === "") return [];
  try {
    parser.astify(text, { database: PARSER_DATABASE });
    return [];
  } catch (error) {
    const failure = (error ?? {}) as ParseFailure;
    const message = typeof failure.message === "string" && failure.message !== "" ? failure.message : String(error);
    const line = Math.min(Math.max(1, failure.location?.start?.line ?? 1), doc.lines);
    const lineInfo = doc.line(line);
    const column = Math.max(1, failure.location?.start?.column ?? 1);
    const from = Math.min(lineInfo.from + column - 1, doc.length);
    const to = Math.min(from + 1, doc.length);
    return [{ from, to: Math.max(to, from), severity: "error", message }];
  }
}
