import type { Completion, CompletionContext, CompletionResult } from "@codemirror/autocomplete";
import type { SQLNamespace } from "@codemirror/lang-sql";

// What the editor completes besides keywords: the queried table's columns
// (and the snapshot history view's), a DSQL connection's catalogue, and the
// names of the common table expressions written in the text.

export interface SqlColumn {
  name: string;
  dataType: string;
  // The DynamoDB attribute a snapshot column holds, when the column is
  // named otherwise (attributes equal but for case cannot share a SQL name).
  attribute?: string;
  // The type the snapshot history gives the column, when the table's
  // snapshots typed its attribute differently (a wider DECIMAL, or VARCHAR
  // holding each value's exact text).
  historyDataType?: string;
}

// The type, and the attribute when the column's name is not the attribute's.
export function columnDetail(column: SqlColumn): string {
  return column.attribute !== undefined && column.attribute !== column.name ? `${column.dataType} · attribute "${column.attribute}"` : column.dataType;
}

// The column as the snapshot history reads it.
export function historyColumn(column: SqlColumn): SqlColumn {
  return column.historyDataType === undefined ? column : { ...column, dataType: column.historyDataType };
}

export interface SqlCatalogTable {
  name: string;
  columns: readonly SqlColumn[];
}

export interface SqlCatalogSchema {
  name: string;
  tables: readonly SqlCatalogTable[];
}

export interface SqlCatalog {
  schemas: readonly SqlCatalogSchema[];
}

function columnCompletions(columns: readonly SqlColumn[]): Completion[] {
  return columns.map((column) => ({ label: column.name, type: "property", detail: columnDetail(column) }));
}

// The DuckDB and Athena schema: the alias and "history" (with its
// "snapshot_id" partition column).
export function tableSchema(tableAlias: string, columns: readonly SqlColumn[]): SQLNamespace {
  const history = [...columnCompletions(columns.map(historyColumn))];
  if (!columns.some((column) => column.name === "snapshot_id")) {
    history.push({ label: "snapshot_id", type: "property", detail: "partition" });
  }
  return { [tableAlias]: columnCompletions(columns), history };
}

export function catalogSchema(catalog: SqlCatalog): SQLNamespace {
  const out: Record<string, SQLNamespace> = {};
  for (const schema of catalog.schemas) {
    const tables: Record<string, SQLNamespace> = {};
    for (const table of schema.tables) tables[table.name] = columnCompletions(table.columns);
    out[schema.name] = tables;
  }
  return out;
}

export function catalogDefaultSchema(catalog: SqlCatalog | undefined): string | undefined {
  return catalog?.schemas.some((schema) => schema.name === "public") ? "public" : undefined;
}

// Names introduced by WITH [RECURSIVE] <name> AS ( and by each further
// ", <name> AS (" of the same WITH list.
export function cteNames(text: string): string[] {
  const names: string[] = [];
  const seen = new Set<string>();
  const add = (name: string) => {
    const clean = name.replace(/^"|"$/g, "");
    if (!seen.has(clean.toLowerCase())) {
      seen.add(clean.toLowerCase());
      names.push(clean);
    }
  };
  const ident = String.raw`("[^"]+"|[A-Za-z_][A-Za-z0-9_$]*)`;
  const head = new RegExp(String.raw`\bwith\s+(?:recursive\s+)?${ident}\s*(?:\([^)]*\)\s*)?as\s*(?:(?:not\s+)?materialized\s*)?\(`, "gi");
  for (let match = head.exec(text); match; match = head.exec(text)) {
    add(match[1]!);
    // Walks the list: skip the balanced body, then ", <name> AS (".
    let at = head.lastIndex;
    for (;;) {
      let depth = 1;
      while (at < text.length && depth > 0) {
        const c = text[at]!;
        if (c === "(") depth += 1;
        else if (c === ")") depth -= 1;
        else if (c === "'") {
          at = text.indexOf("'", at + 1);
          if (at < 0) return names;
        }
        at += 1;
      }
      const next = new RegExp(String.raw`^\s*,\s*${ident}\s*(?:\([^)]*\)\s*)?as\s*(?:(?:not\s+)?materialized\s*)?\(`, "i").exec(text.slice(at));
      if (!next) break;
      add(next[1]!);
      at += next[0].length;
    }
    head.lastIndex = at;
  }
  return names;
}

export function cteCompletionSource(context: CompletionContext): CompletionResult | null {
  const word = context.matchBefore(/[A-Za-z_][A-Za-z0-9_$]*/);
  if (!word && !context.explicit) return null;
  const names = cteNames(context.state.doc.toString());
  if (names.length === 0) return null;
  return {
    from: word ? word.from : context.pos,
    options: names.map((name) => ({ label: name, type: "variable", info: `Common Table Expression: ${name}`, boost: 50 })),
    validFor: /^[A-Za-z0-9_$]*$/,
  };
}
