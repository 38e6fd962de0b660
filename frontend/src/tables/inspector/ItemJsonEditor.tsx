import { json } from "@codemirror/lang-json";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { basicSetup } from "codemirror";
import { useEffect, useRef } from "react";

export interface ItemJsonEditorProps {
  text: string;
  // A new version replaces what the editor holds with `text` (the item
  // changed elsewhere); otherwise the editor keeps what was typed.
  version: number;
  // Every text the user typed; the caller parses it.
  onChange: (text: string) => void;
  label?: string;
}

// An editable JSON text with line numbers, bracket matching and wrapping.
export function ItemJsonEditor({ text, version, onChange, label }: ItemJsonEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;
  const applying = useRef(false);
  const initial = useRef(text);

  useEffect(() => {
    if (!host.current) return;
    const editor = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: initial.current,
        extensions: [
          basicSetup,
          json(),
          EditorView.lineWrapping,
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

  return <div ref={host} data-testid="inspector-editor" aria-label={label} className="h-full min-h-0 overflow-auto text-xs [&_.cm-editor]:min-h-full" />;
}
