import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEffect, useRef } from "react";

import { jsonEditorParts, themeExtension, type JsonEditorParts } from "../../frame/json/jsonEditorSetup";
import { useDarkTheme } from "../../frame/json/useDarkTheme";

export interface ItemJsonEditorProps {
  text: string;
  // A new version replaces what the editor holds with `text` (the item
  // changed elsewhere); otherwise the editor keeps what was typed.
  version: number;
  // Every text the user typed; the caller parses it.
  onChange: (text: string) => void;
  label?: string;
}

// An editable JSON text on the shared JSON editor set-up: line numbers,
// bracket matching, wrapping, the app's colours, Ctrl/Cmd+C with nothing
// selected copying the whole text.
export function ItemJsonEditor({ text, version, onChange, label }: ItemJsonEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;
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
    const current = editor.state.doc.toString();
    if (current === text) return;
    applying.current = true;
    try {
      editor.dispatch({ changes: { from: 0, to: current.length, insert: text } });
    } finally {
      applying.current = false;
    }
  }, [version]);

  useEffect(() => {
    if (view.current && parts.current) view.current.dispatch({ effects: parts.current.theme.reconfigure(themeExtension(dark)) });
  }, [dark]);

  return <div ref={host} data-testid="inspector-editor" aria-label={label} className="h-full min-h-0 overflow-auto text-xs [&_.cm-editor]:min-h-full" />;
}
