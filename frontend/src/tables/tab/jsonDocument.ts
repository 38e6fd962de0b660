import { stringify } from "lossless-json";

import type { DynamoTablePage } from "./reads";

// The JSON view's one document, grown page by page: each page is written
// once (numbers with their exact digits) and a new page is an insertion at
// the end, so thousands of loaded rows are never written again.

function reduce(row: Record<string, unknown>, visible: readonly string[]): Record<string, unknown> {
  if (visible.length === 0) return row;
  const out: Record<string, unknown> = {};
  for (const name of visible) if (Object.hasOwn(row, name)) out[name] = row[name];
  return out;
}

export class JsonViewDocument {
  private readonly written = new WeakMap<DynamoTablePage, string>();
  private pages: readonly DynamoTablePage[] = [];
  private rowCount = 0;
  private text = "[]";

  constructor(private readonly visible: readonly string[] = []) {}

  // The page's rows, each on its own lines indented as members of the
  // top-level array, joined by commas.
  private pageText(page: DynamoTablePage): string {
    let text = this.written.get(page);
    if (text === undefined) {
      text = page.items
        .map((row) => `\n  ${(stringify(reduce(row, this.visible), undefined, 2) ?? "null").replace(/\n/g, "\n  ")}`)
        .join(",");
      this.written.set(page, text);
    }
    return text;
  }

  // The pages to move to next on the way to `pages`, one page further at a
  // time, so a view that shows thousands of rows at once (opened on many
  // loaded pages, or after a refresh replaced them) is written in slices
  // between frames rather than in one long task. Null once there.
  nextStep(pages: readonly DynamoTablePage[]): readonly DynamoTablePage[] | null {
    const prefix = this.pages.length <= pages.length && this.pages.every((page, index) => pages[index] === page);
    if (prefix && this.pages.length === pages.length) return null;
    return pages.slice(0, prefix ? this.pages.length + 1 : Math.min(1, pages.length));
  }

  get document(): string {
    return this.text;
  }

  // Moves to `pages`. When they extend the current pages the change is one
  // insertion (`from`, `insert`) into the current text; otherwise the whole
  // text is replaced (`from` 0, `to` the old length).
  update(pages: readonly DynamoTablePage[]): { from: number; to: number; insert: string } | null {
    const extends_ = pages.length >= this.pages.length && this.pages.every((page, index) => pages[index] === page);
    if (extends_ && pages.length === this.pages.length) return null;
    if (extends_ && this.rowCount > 0) {
      let insert = "";
      let rows = this.rowCount;
      for (const page of pages.slice(this.pages.length)) {
        if (page.items.length === 0) continue;
        insert += (rows > 0 ? "," : "") + this.pageText(page);
        rows += page.items.length;
      }
      const from = this.text.length - 2; // before the closing "\n]"
      this.text = this.text.slice(0, from) + insert + this.text.slice(from);
      this.pages = [...pages];
      this.rowCount = rows;
      return { from, to: from, insert };
    }
    const old = this.text.length;
    const bodies = pages.filter((page) => page.items.length > 0).map((page) => this.pageText(page));
    this.rowCount = pages.reduce((sum, page) => sum + page.items.length, 0);
    this.text = this.rowCount === 0 ? "[]" : `[${bodies.join(",")}\n]`;
    this.pages = [...pages];
    return { from: 0, to: old, insert: this.text };
  }
}
