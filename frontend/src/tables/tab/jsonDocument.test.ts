import { stringify } from "lossless-json";
import { describe, expect, it } from "vitest";

import { parseJson } from "../../lib/ipc/json";
import { JsonViewDocument } from "./jsonDocument";
import type { DynamoTablePage } from "./reads";

const page = (text: string) => ({ items: parseJson(text) as Record<string, unknown>[] }) as DynamoTablePage;
const p1 = page('[{"pk":"a","n53":9007199254740993,"m":{"x":[1,{"y":null}]}}]');
const p2 = page("[]");
const p3 = page('[{"pk":"b","big":12345678901234567890123456789012345678},{"pk":"c"}]');

function pretty(rows: unknown[]): string {
  return stringify(rows, undefined, 2) ?? "";
}

// Applies a change to the text the way the editor does.
function apply(text: string, change: { from: number; to: number; insert: string } | null): string {
  return change ? text.slice(0, change.from) + change.insert + text.slice(change.to) : text;
}

// Steps to `pages`, writing at most `rows` rows a step; the texts after each step.
function walk(doc: JsonViewDocument, start: string, pages: readonly DynamoTablePage[], rows = Infinity): string[] {
  const texts: string[] = [];
  let text = start;
  for (let guard = 0; guard < 10_000; guard++) {
    let left = rows;
    const change = doc.step(pages, () => --left > 0);
    if (!change) break;
    text = apply(text, change);
    texts.push(text);
  }
  return texts;
}

const many = page(JSON.stringify(Array.from({ length: 200 }, (_, index) => ({ pk: `r${index}`, n: index }))));

describe("JSON view document", () => {
  it("grows by insertion at the end and always equals the pretty text of the rows shown", () => {
    const doc = new JsonViewDocument();
    let text = JsonViewDocument.empty;
    text = apply(text, doc.step([p1]));
    expect(text).toBe(pretty(p1.items));
    for (const pages of [[p1, p2], [p1, p2, p3]]) {
      const change = doc.step(pages);
      expect(change?.to).toBe(change?.from);
      text = apply(text, change);
      expect(text).toBe(pretty(pages.flatMap((entry) => entry.items)));
    }
    expect(text).toContain("9007199254740993");
    expect(text).toContain("12345678901234567890123456789012345678");
    expect(doc.step([p1, p2, p3])).toBeNull();
    expect(doc.isAt([p1, p2, p3])).toBe(true);
  });

  it("writes a big page in slices, each an insertion, ending at the whole text", () => {
    const doc = new JsonViewDocument();
    // The budget is asked after every 64 rows: 200 rows take four steps.
    const texts = walk(doc, JsonViewDocument.empty, [many, p1], 1);
    expect(texts).toHaveLength(4);
    expect(texts.at(-1)).toBe(pretty([...many.items, ...p1.items]));
    expect(doc.isAt([many, p1])).toBe(true);
    // The first step holds the first 64 rows.
    expect(JSON.parse(texts[0] as string)).toHaveLength(64);
  });

  it("keeps the visible attributes and starts again from the first row when the pages are replaced", () => {
    const doc = new JsonViewDocument(["pk"]);
    let text = apply(JsonViewDocument.empty, doc.step([p3]));
    expect(text).toBe(pretty([{ pk: "b" }, { pk: "c" }]));
    const change = doc.step([p1]);
    expect(change).toEqual({ from: 0, to: text.length, insert: pretty([{ pk: "a" }]) });
    text = apply(text, change);
    expect(doc.step([])).toEqual({ from: 0, to: text.length, insert: "[]" });
    // A refresh mid-way through a big page: the text is the new rows only.
    const partial = new JsonViewDocument();
    let left = 1;
    text = apply(JsonViewDocument.empty, partial.step([many], () => --left > 0));
    text = apply(text, partial.step([p3, p1]));
    expect(text).toBe(pretty([...p3.items, ...p1.items]));
  });
});
