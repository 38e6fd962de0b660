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

describe("JSON view document", () => {
  it("grows by insertion and always equals the pretty text of all rows", () => {
    const doc = new JsonViewDocument();
    expect(doc.update([p1])).toEqual({ from: 0, to: 2, insert: doc.document });
    expect(doc.document).toBe(pretty(p1.items));
    let text = doc.document;
    for (const pages of [[p1, p2], [p1, p2, p3]]) {
      const change = doc.update(pages);
      expect(change?.to).toBe(change?.from);
      text = text.slice(0, change?.from) + change?.insert + text.slice(change?.to);
      expect(text).toBe(doc.document);
      expect(doc.document).toBe(pretty(pages.flatMap((entry) => entry.items)));
    }
    expect(doc.document).toContain("9007199254740993");
    expect(doc.update([p1, p2, p3])).toBeNull();
  });

  it("keeps the visible attributes and rewrites the whole text when the pages are replaced", () => {
    const doc = new JsonViewDocument(["pk"]);
    doc.update([p3]);
    expect(doc.document).toBe(pretty([{ pk: "b" }, { pk: "c" }]));
    const change = doc.update([p1]);
    expect(change).toEqual({ from: 0, to: pretty([{ pk: "b" }, { pk: "c" }]).length, insert: pretty([{ pk: "a" }]) });
    expect(doc.update([])).toEqual({ from: 0, to: pretty([{ pk: "a" }]).length, insert: "[]" });
  });

  it("reaches many pages one page per step, and a replaced set from its first page", () => {
    const doc = new JsonViewDocument();
    const pages = [p1, p2, p3];
    const steps: number[] = [];
    for (let next = doc.nextStep(pages); next; next = doc.nextStep(pages)) {
      steps.push(next.length);
      doc.update(next);
    }
    expect(steps).toEqual([1, 2, 3]);
    expect(doc.document).toBe(pretty(pages.flatMap((entry) => entry.items)));
    expect(doc.nextStep([p3, p1])).toEqual([p3]);
    expect(doc.nextStep([])).toEqual([]);
  });
});
