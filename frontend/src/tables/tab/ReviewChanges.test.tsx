import { EditorView } from "@codemirror/view";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { parseJson } from "../../lib/ipc/json";
import type { StagedChanges } from "../editing/staged";
import type { TableSchema } from "../../lib/ipc/types/tables";
import { ReviewChanges } from "./ReviewChanges";

// jsdom has no layout: the editors measure text ranges.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

afterEach(cleanup);

const SLOW = { timeout: 15000 };
const schema: TableSchema = { pk: { name: "pk", kind: "S" }, sk: { name: "sk", kind: "N" } };
const item = (text: string) => parseJson(text) as Record<string, unknown>;
const where = { tableArn: "arn:aws:dynamodb:us-east-1:000000000000:table/orders", profileName: "local", schema };

function show(staged: StagedChanges, onRestage?: (rowKey: string, change: StagedChanges[string]) => void) {
  const handlers = { onClear: vi.fn(), onClose: vi.fn(), onCommit: vi.fn(), ...(onRestage ? { onRestage } : {}) };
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

  it("re-stages an update from an edit of its right side that parses, after a pause, numbers exact", async () => {
    const onRestage = vi.fn();
    const change = { operationType: "Update" as const, originalData: item('{"pk":"a","sk":1,"v":"old"}'), updatedData: item('{"pk":"a","sk":1,"v":"new"}'), ...where };
    show({ u: change }, onRestage);
    const dialog = screen.getByRole("dialog", { name: "Review Changes" });
    await waitFor(() => expect(dialog.querySelectorAll(".cm-editor")).toHaveLength(2), SLOW);
    const right = EditorView.findFromDOM(dialog.querySelectorAll<HTMLElement>(".cm-editor")[1] as HTMLElement) as EditorView;
    expect(right.state.readOnly).toBe(false);
    const type = (text: string) => act(() => right.dispatch({ changes: { from: 0, to: right.state.doc.length, insert: text } }));

    type('{"pk":"a","sk":1,"v":"new","big":12345678901234567890123456789012345678');
    expect(onRestage).not.toHaveBeenCalled();
    type('{"pk":"a","sk":1,"v":"new","big":12345678901234567890123456789012345678}');
    // Staged after a pause in typing, not at each key.
    expect(onRestage).not.toHaveBeenCalled();
    await waitFor(() => expect(onRestage).toHaveBeenCalledTimes(1), SLOW);
    const [rowKey, next] = onRestage.mock.calls[0] as [string, StagedChanges[string]];
    expect(rowKey).toBe("u");
    expect(next).toMatchObject({ operationType: "Update", originalData: change.originalData, tableArn: where.tableArn });
    expect(String((next.updatedData as Record<string, unknown>).big)).toBe("12345678901234567890123456789012345678");
    type("[1, 2]");
    expect(onRestage).toHaveBeenCalledTimes(1);
  });
});
