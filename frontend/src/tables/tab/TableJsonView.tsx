import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEffect, useRef } from "react";

import { CopyButton, useCopiedNotice } from "../../frame/json/JsonViewer";
import { jsonEditorParts, themeExtension, type JsonEditorParts } from "../../frame/json/jsonEditorSetup";
import { useDarkTheme } from "../../frame/json/useDarkTheme";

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
// Time the view spends writing pages before it lets a frame be drawn.
const SLICE_MS = 12;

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
  const dark = useDarkTheme();
  const [copied, copy] = useCopiedNotice();
  const copyAll = useRef(copy);
  copyAll.current = copy;
  const parts = useRef<JsonEditorParts | null>(null);

  useEffect(() => {
    if (!host.current) return;
    const document = new JsonViewDocument(JSON.parse(visibleKey) as string[]);
    doc.current = document;
    const made = jsonEditorParts({ dark, readOnly: true, wrap: true, onCopyAll: (text) => copyAll.current(text) });
    parts.current = made;
    const editor = new EditorView({
      parent: host.current,
      state: EditorState.create({ doc: document.document, extensions: made.extensions }),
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
    let frame = 0;
    // A page at a time while the frame's budget lasts, then the rest after
    // the next frame: opening the view on many loaded pages never blocks the
    // window for long.
    const step = () => {
      const editor = view.current;
      const document = doc.current;
      if (!editor || !document) return;
      const started = performance.now();
      for (let next = document.nextStep(pages); next; next = document.nextStep(pages)) {
        const change = document.update(next);
        if (change) editor.dispatch({ changes: change });
        if (performance.now() - started > SLICE_MS && document.nextStep(pages)) {
          frame = requestAnimationFrame(step);
          return;
        }
      }
      const scroller = editor.scrollDOM;
      if (scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= NEAR_END_PX) nearEnd.current();
    };
    step();
    return () => cancelAnimationFrame(frame);
  }, [pages, visibleKey]);

  useEffect(() => {
    if (view.current && parts.current) view.current.dispatch({ effects: parts.current.theme.reconfigure(themeExtension(dark)) });
  }, [dark]);

  return (
    <div className="relative h-full">
      <div className="absolute top-1 right-4 z-10">
        <CopyButton copied={copied} onClick={() => view.current && copy(view.current.state.doc.toString())} />
      </div>
      <div ref={host} data-testid="json-view" className="h-full overflow-hidden [&_.cm-editor]:h-full" />
    </div>
  );
}
