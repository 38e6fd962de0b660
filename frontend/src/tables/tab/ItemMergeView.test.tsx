import { EditorView } from "@codemirror/view";
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { ItemMergeView } from "./ItemMergeView";

// jsdom has no layout: the editors measure text ranges.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

afterEach(cleanup);

const editors = (host: HTMLElement) => [...host.querySelectorAll<HTMLElement>(".cm-editor")].map((node) => EditorView.findFromDOM(node) as EditorView);

describe("ItemMergeView", () => {
  it("shows both texts, reports edits of the right side and never edits the left", () => {
    const onChange = vi.fn();
    const { getByTestId } = render(<ItemMergeView original={'{\n  "n": 9007199254740993\n}'} initial={'{\n  "n": 1\n}'} onChange={onChange} />);
    const [left, right] = editors(getByTestId("item-merge-view"));
    expect(left?.state.doc.toString()).toBe('{\n  "n": 9007199254740993\n}');
    expect(left?.state.readOnly).toBe(true);
    expect(right?.state.readOnly).toBe(false);
    right?.dispatch({ changes: { from: 0, to: right.state.doc.length, insert: '{"n":2}' } });
    expect(onChange).toHaveBeenLastCalledWith('{"n":2}');
  });

  it("is read-only on both sides when asked, and then follows the text it is given", () => {
    const { getByTestId, rerender } = render(<ItemMergeView original="{}" initial='{"a":1}' readOnly />);
    expect(editors(getByTestId("item-merge-view")).map((editor) => editor.state.readOnly)).toEqual([true, true]);
    rerender(<ItemMergeView original="{}" initial='{"a":2}' readOnly />);
    expect(editors(getByTestId("item-merge-view")).map((editor) => editor.state.doc.toString())).toEqual(["{}", '{"a":2}']);
  });

  it("keeps what was typed on an editable side when the parent redraws", () => {
    const { getByTestId, rerender } = render(<ItemMergeView original="{}" initial='{"a":1}' />);
    const right = editors(getByTestId("item-merge-view"))[1] as EditorView;
    right.dispatch({ changes: { from: 0, to: right.state.doc.length, insert: '{"a":3}' } });
    rerender(<ItemMergeView original="{}" initial='{"a":2}' />);
    expect(editors(getByTestId("item-merge-view"))[1]?.state.doc.toString()).toBe('{"a":3}');
  });
});
