import { EditorView } from "@codemirror/view";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { parseJson } from "../../lib/ipc/json";
import type { StagedChanges } from "../editing/staged";
import type { TableSchema } from "../types";
import { ReviewChanges } from "./ReviewChanges";

// jsdom has no layout: the editors measure text ranges.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

afterEach(cleanup);

const SLOW = { timeout: 15000 };
const schema: TableSchema = { pk: { name: "pk", kind: "S" }, sk: { name: "sk", kind: "N" } };
const item = (text: string) => parseJson(text) as Record<string, unknown>;
const where = { tableArn: "arn:aws:dynamodb:us-east-1:000000000000:table/orders", profileName: "local", schema };

function show(staged: StagedChanges) {
  const handlers = { onClear: vi.fn(), onClose: vi.fn(), onCommit: vi.fn() };
  render(<ReviewChanges staged={staged} committing={false} {...handlers} />);
  return handlers;
}

describe("ReviewChanges", () => {
  it("shows each update side by side, read-only, with exact numbers, and each delete by its key", async () => {
    show({
      u: {
        operationType: "Update",
        originalData: item('{"pk":"a","sk":9007199254740993,"v":"old"}'),
        updatedData: item('{"pk":"a","sk":9007199254740993,"v":"new"}'),
        ...where,
      },
      d: { operationType: "Delete", originalData: item('{"pk":"b","sk":2}'), ...where },
      // Not a change: never listed nor counted.
      n: { operationType: "Update", originalData: item('{"pk":"c","sk":3}'), updatedData: item('{"pk":"c","sk":3}'), ...where },
    });
    const dialog = screen.getByRole("dialog", { name: "Review Changes" });
    expect(screen.getByRole("heading").textContent).toBe("Review Changes (2)");
    expect(dialog.textContent).toContain("Item Key: a / 9007199254740993 Modified");
    expect(dialog.textContent).toContain("Item Key: b / 2 DeletedThis item will be deleted");
    expect(dialog.textContent).not.toContain("Item Key: c");
    expect(dialog.textContent).not.toContain("Some changes modify table keys");
    await waitFor(() => expect(dialog.querySelectorAll(".cm-editor")).toHaveLength(2), SLOW);
    const [left, right] = [...dialog.querySelectorAll<HTMLElement>(".cm-editor")].map((node) => EditorView.findFromDOM(node) as EditorView);
    expect(left?.state.doc.toString()).toBe('{\n  "pk": "a",\n  "sk": 9007199254740993,\n  "v": "old"\n}');
    expect(right?.state.doc.toString()).toContain('"v": "new"');
    expect([left?.state.readOnly, right?.state.readOnly]).toEqual([true, true]);
  });

  it("warns when an update changes a key, and offers nothing to commit when empty", () => {
    show({ k: { operationType: "Update", originalData: item('{"pk":"a","sk":1}'), updatedData: item('{"pk":"a","sk":2}'), ...where } });
    expect(screen.getByText(/Some changes modify table keys\./)).toBeTruthy();
    cleanup();
    show({});
    expect(screen.getByText("No pending changes")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Commit Changes" })).toHaveProperty("disabled", true);
  });
});
