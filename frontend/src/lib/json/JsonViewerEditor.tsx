import { Annotation, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEffect, useRef } from "react";

import { jsonEditorParts, readOnlyExtension, themeExtension, type JsonEditorParts } from "./jsonEditorSetup";

// Marks the replacements a read-only viewer makes for new props, which are
// no user edits.
const FromProps = Annotation.define<boolean>();

export interface JsonViewerEditorProps {
  text: string;
  editable: boolean;
  wrap: boolean;
  dark: boolean;
  onCopyAll: (text: string) => void;
  onChange?: (text: string) => void;
  label?: string;
}

// The editor behind the JSON viewer (a chunk of its own). A read-only one
// follows the text it is given; an editable one keeps what the user typed
// and reports every changed text.
export function JsonViewerEditor({ text, editable, wrap, dark, onCopyAll, onChange, label }: JsonViewerEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const parts = useRef<JsonEditorParts | null>(null);
  const handlers = useRef({ onCopyAll, onChange });
  handlers.current = { onCopyAll, onChange };

  useEffect(() => {
    if (!host.current) return;
    const made = jsonEditorParts({ dark, readOnly: !editable, wrap, onCopyAll: (all) => handlers.current.onCopyAll(all) });
    parts.current = made;
    const editor = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: text,
        extensions: [
          ...made.extensions,
          EditorView.updateListener.of((update) => {
            if (update.docChanged && !update.transactions.every((tr) => tr.annotation(FromProps))) handlers.current.onChange?.(update.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = editor;
    return () => {
      editor.destroy();
      view.current = null;
    };
    // Made once per kind of instance; text and colours follow below.
  }, [wrap]);

  useEffect(() => {
    const editor = view.current;
    if (!editor || editable) return;
    if (editor.state.doc.toString() !== text) {
      editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: text }, annotations: FromProps.of(true) });
    }
  }, [text, editable]);

  useEffect(() => {
    const editor = view.current;
    const made = parts.current;
    if (!editor || !made) return;
    editor.dispatch({ effects: [made.theme.reconfigure(themeExtension(dark)), made.readOnly.reconfigure(readOnlyExtension(!editable))] });
  }, [dark, editable]);

  return <div ref={host} aria-label={label} data-testid="json-viewer-editor" className="min-h-0 flex-1 overflow-auto text-xs [&_.cm-editor]:h-full" />;
}
