import { EditorView } from "@codemirror/view";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { parse } from "lossless-json";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { JsonViewer } from "./JsonViewer";
import { copyShortcutText, jsonViewerText } from "./jsonText";

Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

const SLOW = { timeout: 15000 };
let writeText: ReturnType<typeof vi.fn>;

beforeEach(() => {
  writeText = vi.fn(async () => {});
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function editorOf(): Promise<EditorView> {
  await waitFor(() => expect(document.querySelector(".cm-editor")).not.toBeNull(), SLOW);
  return EditorView.findFromDOM(document.querySelector(".cm-editor") as HTMLElement) as EditorView;
}

describe("jsonViewerText", () => {
  it.each([
    ["a string stays as it is", "{not json", "{not json"],
    ["a value is two-space JSON with every digit", parse('{"big":12345678901234567890123456789012345678,"a":[1]}'), '{\n  "big": 12345678901234567890123456789012345678,\n  "a": [\n    1\n  ]\n}'],
    ["null is null", null, "null"],
  ])("%s", (_name, value, text) => expect(jsonViewerText(value)).toBe(text));

  it("names the copy shortcut by platform", () => {
    expect(copyShortcutText("MacIntel")).toBe("⌘C");
    expect(copyShortcutText("Linux x86_64")).toBe("Ctrl+C");
  });
});

describe("JsonViewer", () => {
  it("is read-only by default and follows a new value", async () => {
    const { rerender } = render(<JsonViewer value={{ a: 1 }} />);
    const editor = await editorOf();
    expect(editor.state.readOnly).toBe(true);
    rerender(<JsonViewer value={{ a: 2 }} />);
    await waitFor(() => expect(editor.state.doc.toString()).toBe('{\n  "a": 2\n}'), SLOW);
  });

  it("reports each changed text of an editable viewer", async () => {
    const onChange = vi.fn();
    render(<JsonViewer value={{ a: 1 }} editable onChange={onChange} />);
    const editor = await editorOf();
    expect(editor.state.readOnly).toBe(false);
    act(() => editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: '{"a":3}' } }));
    expect(onChange).toHaveBeenLastCalledWith('{"a":3}');
  });

  it("copies the whole text from the button and says Copied! for 2 seconds", async () => {
    render(<JsonViewer value={{ a: 1 }} />);
    await editorOf();
    vi.useFakeTimers();
    const button = screen.getByRole("button", { name: "Copy" });
    expect(button.getAttribute("title")).toBe("Copy to clipboard (Ctrl+C)");
    await act(async () => button.click());
    expect(writeText).toHaveBeenCalledWith('{\n  "a": 1\n}');
    expect(screen.getByRole("button", { name: "Copied!" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1999));
    expect(screen.getByRole("button", { name: "Copied!" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("button", { name: "Copy" })).toBeTruthy();
  });

  it("copies everything on Ctrl+C with nothing selected, and leaves a selection to the editor", async () => {
    render(<JsonViewer value="line one" editable />);
    const editor = await editorOf();
    await act(async () => void fireEvent.keyDown(editor.contentDOM, { key: "c", ctrlKey: true }));
    expect(writeText).toHaveBeenCalledWith("line one");
    writeText.mockClear();
    act(() => editor.dispatch({ selection: { anchor: 0, head: 4 } }));
    await act(async () => void fireEvent.keyDown(editor.contentDOM, { key: "c", ctrlKey: true }));
    expect(writeText).not.toHaveBeenCalled();
  });

  it("takes the page's light or dark theme, also when it changes", async () => {
    document.documentElement.classList.add("dark");
    try {
      render(<JsonViewer value={{ a: 1 }} />);
      const editor = await editorOf();
      expect(editor.state.facet(EditorView.darkTheme)).toBe(true);
      document.documentElement.classList.replace("dark", "light");
      await waitFor(() => expect(editor.state.facet(EditorView.darkTheme)).toBe(false), SLOW);
    } finally {
      document.documentElement.classList.remove("dark", "light");
    }
  });
});
