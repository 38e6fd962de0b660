import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEffect, useRef } from "react";

import { jsonEditorParts, themeExtension, type JsonEditorParts } from "../../lib/json/jsonEditorSetup";
import { useDarkTheme } from "../../lib/json/useDarkTheme";

export interface ItemJsonEditorProps {
  text: string;
  // A new version turns what the editor holds into `text` (the item changed
  // elsewhere) by replacing only what differs; otherwise the editor keeps
  // what was typed.
  version: number;
  // Every text the user typed; the caller parses it.
  onChange: (text: string) => void;
  // The editor lost the focus.
  onBlur?: () => void;
  label?: string;
}

// The one change that turns `from` into `to`: the span between their common
// start and common end. Replacing only that span leaves the caret, the
// selection and the scroll position where they were, unless they lay inside
// the span.
export function minimalChange(from: string, to: string): { from: number; to: number; insert: string } | null {
  if (from === to) return null;
  let start = 0;
  const shorter = Math.min(from.length, to.length);
  while (start < shorter && from.charCodeAt(start) === to.charCodeAt(start)) start += 1;
  let end = 0;
  while (end < shorter - start && from.charCodeAt(from.length - 1 - end) === to.charCodeAt(to.length - 1 - end)) end += 1;
  // Never split a surrogate pair.
  if (start > 0 && isHighSurrogate(from.charCodeAt(start - 1))) start -= 1;
  if (end > 0 && isLowSurrogate(from.charCodeAt(from.length - end))) end -= 1;
  return { from: start, to: from.length - end, insert: to.slice(start, to.length - end) };
}
const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

// An editable JSON text on the shared JSON editor set-up: line numbers,
// bracket matching, wrapping, the app's colours, Ctrl/Cmd+C with nothing
// selected copying the whole text.
export function ItemJsonEditor({ text, version, onChange, onBlur, label }: ItemJsonEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;
  const blurred = useRef(onBlur);
  blurred.current = onBlur;
  const applying = useRef(false);
  const initial = useRef(text);
  const dark = useDarkTheme();
  const initialDark = useRef(dark);
  const parts = useRef<JsonEditorParts | null>(null);

  useEffect(() => {
    if (!host.current) return;
    const made = jsonEditorParts({
      dark: initialDark.current,
      readOnly: false,
      wrap: true,
      onCopyAll: (all) => void navigator.clipboard?.writeText(all).catch((error: unknown) => console.warn("Copy to clipboard failed", error)),
    });
    parts.current = made;
    const editor = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: initial.current,
        extensions: [
          ...made.extensions,
          EditorView.updateListener.of((update) => {
            if (update.docChanged && !applying.current) changed.current(update.state.doc.toString());
            if (update.focusChanged && !update.view.hasFocus) blurred.current?.();
          }),
        ],
      }),
    });
    view.current = editor;
    return () => {
      editor.destroy();
      view.current = null;
    };
  }, []);

  const latestText = useRef(text);
  latestText.current = text;
  useEffect(() => {
    const editor = view.current;
    const text = latestText.current;
    if (!editor) return;
    const change = minimalChange(editor.state.doc.toString(), text);
    if (!change) return;
    applying.current = true;
    try {
      editor.dispatch({ changes: change });
    } finally {
      applying.current = false;
    }
  }, [version]);

  useEffect(() => {
    if (view.current && parts.current) view.current.dispatch({ effects: parts.current.theme.reconfigure(themeExtension(dark)) });
  }, [dark]);

  return <div ref={host} data-testid="inspector-editor" aria-label={label} className="h-full min-h-0 overflow-auto text-xs [&_.cm-editor]:min-h-full" />;
}
