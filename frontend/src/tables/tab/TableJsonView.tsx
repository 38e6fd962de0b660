import { json } from "@codemirror/lang-json";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { basicSetup } from "codemirror";
import { useEffect, useRef } from "react";

import { JsonViewDocument } from "./jsonDocument";
import type { DynamoTablePage } from "./reads";

interface Props {
  pages: readonly DynamoTablePage[];
  visible: readonly string[];
  // Asked for when the view is scrolled within 160 px of its end or does not
  // fill its height.
  onNearEnd: () => void;
}

const NEAR_END_PX = 160;

// The loaded rows as one read-only JSON document in the editor, which draws
// only the lines in view. New pages are inserted at the end; loaded rows are
// never written again.
export function TableJsonView({ pages, visible, onNearEnd }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const doc = useRef<JsonViewDocument | null>(null);
  const visibleKey = JSON.stringify(visible);
  const nearEnd = useRef(onNearEnd);
  nearEnd.current = onNearEnd;

  useEffect(() => {
    if (!host.current) return;
    const document = new JsonViewDocument(JSON.parse(visibleKey) as string[]);
    doc.current = document;
    const editor = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: document.document,
        extensions: [basicSetup, json(), EditorState.readOnly.of(true), EditorView.editable.of(false), EditorView.lineWrapping],
      }),
    });
    const check = () => {
      const scroller = editor.scrollDOM;
      if (scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= NEAR_END_PX) nearEnd.current();
    };
    editor.scrollDOM.addEventListener("scroll", check);
    view.current = editor;
    return () => {
      editor.scrollDOM.removeEventListener("scroll", check);
      editor.destroy();
      view.current = null;
    };
  }, [visibleKey]);

  useEffect(() => {
    const editor = view.current;
    const document = doc.current;
    if (!editor || !document) return;
    const change = document.update(pages);
    if (change) editor.dispatch({ changes: change });
    const scroller = editor.scrollDOM;
    if (scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= NEAR_END_PX) nearEnd.current();
  }, [pages, visibleKey]);

  return <div ref={host} data-testid="json-view" className="h-full overflow-hidden [&_.cm-editor]:h-full" />;
}
