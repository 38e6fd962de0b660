import { stringify } from "lossless-json";

import type { DynamoTablePage } from "./reads";

// The JSON view's one document, grown a slice of rows at a time: each row is
// written once (numbers with their exact digits) and new rows are an
// insertion at the end, so thousands of loaded rows are never written again
// and a view opened on many loaded rows never blocks the window for long.

function reduce(row: Record<string, unknown>, visible: readonly string[]): Record<string, unknown> {
  if (visible.length === 0) return row;
  const out: Record<string, unknown> = {};
  for (const name of visible) if (Object.hasOwn(row, name)) out[name] = row[name];
  return out;
}

export interface DocumentChange {
  from: number;
  to: number;
  insert: string;
}

// Rows written between two looks at the caller's budget.
const ROWS_PER_LOOK = 64;

export class JsonViewDocument {
  // Each row's text, on its own lines indented as a member of the top-level
  // array; filled as rows are first shown.
  private readonly written = new WeakMap<DynamoTablePage, string[]>();
  // The pages whose rows are in the text, in order; of the last one the
  // first `shownInLast` rows.
  private pages: DynamoTablePage[] = [];
  private shownInLast = 0;
  private rowCount = 0;
  private length = 2; // "[]"

  constructor(private readonly visible: readonly string[] = []) {}

  // The text the document starts from.
  static readonly empty = "[]";

  private rowText(page: DynamoTablePage, index: number): string {
    let texts = this.written.get(page);
    if (!texts) {
      texts = [];
      this.written.set(page, texts);
    }
    let text = texts[index];
    if (text === undefined) {
      const row = page.items[index] as Record<string, unknown>;
      text = `\n  ${(stringify(reduce(row, this.visible), undefined, 2) ?? "null").replace(/\n/g, "\n  ")}`;
      texts[index] = text;
    }
    return text;
  }

  // Whether the shown pages are the first of `pages`, the last shown one
  // possibly in part.
  private continues(pages: readonly DynamoTablePage[]): boolean {
    return this.pages.length <= pages.length && this.pages.every((page, index) => pages[index] === page);
  }

  // Whether every row of `pages` is shown.
  isAt(pages: readonly DynamoTablePage[]): boolean {
    if (this.pages.length !== pages.length || !this.continues(pages)) return false;
    const last = this.pages[this.pages.length - 1];
    return last === undefined || this.shownInLast === last.items.length;
  }

  // One step towards showing `pages`: rows are written in order while
  // `more()` says so (it is asked after every few rows; at least those are
  // written) and the step's text is one change of the current text. When
  // `pages` do not continue what is shown (a refresh replaced them) the step
  // starts again from their first row, replacing the whole text. Null when
  // every row is shown already.
  step(pages: readonly DynamoTablePage[], more: () => boolean = () => true): DocumentChange | null {
    let from = 0;
    let to = 0;
    if (this.continues(pages)) {
      if (this.isAt(pages)) return null;
      // Before the closing "\n]", or the whole "[]" while no row is shown.
      from = this.rowCount > 0 ? this.length - 2 : 0;
      to = this.rowCount > 0 ? from : this.length;
    } else {
      to = this.length;
      this.pages = [];
      this.shownInLast = 0;
      this.rowCount = 0;
    }
    const parts: string[] = [];
    let written = 0;
    for (;;) {
      let last = this.pages[this.pages.length - 1];
      if (last === undefined || this.shownInLast === last.items.length) {
        const next = pages[this.pages.length];
        if (next === undefined) break;
        this.pages.push(next);
        this.shownInLast = 0;
        last = next;
        continue;
      }
      parts.push(this.rowText(last, this.shownInLast));
      this.shownInLast += 1;
      written += 1;
      if (written % ROWS_PER_LOOK === 0 && !more()) break;
    }
    const body = parts.join(",");
    let insert: string;
    if (from === 0) {
      // The text is rewritten whole: "[]" or "[" rows "\n]".
      insert = written === 0 ? "[]" : `[${body}\n]`;
    } else {
      insert = written === 0 ? "" : `,${body}`;
    }
    this.rowCount += written;
    const changed = { from, to, insert };
    this.length += insert.length - (to - from);
    return changed;
  }
}
