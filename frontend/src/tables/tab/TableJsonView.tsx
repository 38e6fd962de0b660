import { ChangeSet, EditorState, Transaction } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEffect, useRef } from "react";

import { CopyButton, useCopiedNotice } from "../../lib/json/JsonViewer";
import { jsonEditorParts, themeExtension, type JsonEditorParts } from "../../lib/json/jsonEditorSetup";
import { useDarkTheme } from "../../lib/json/useDarkTheme";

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
// How often the editor takes what was written since it last took some.
const SHOW_EVERY_MS = 300;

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
      state: EditorState.create({ doc: JsonViewDocument.empty, extensions: made.extensions }),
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
    // Changes written but not yet shown, and when the editor last took some.
    let pending: ChangeSet | null = null;
    let shownAt = -Infinity;
    const show = (editor: EditorView) => {
      if (!pending) return;
      editor.dispatch({ changes: pending, annotations: Transaction.addToHistory.of(false) });
      pending = null;
      shownAt = performance.now();
    };
    // Rows are written while the frame's budget lasts, then the rest after
    // the next frame, so opening the view on many loaded rows never blocks
    // the window for long. The editor takes them a few times a second, not
    // every frame: each change of its length redraws the whole view.
    const step = () => {
      const editor = view.current;
      const document = doc.current;
      if (!editor || !document) return;
      const started = performance.now();
      const change = document.step(pages, () => performance.now() - started < SLICE_MS);
      if (change) {
        const set = ChangeSet.of(change, pending ? pending.newLength : editor.state.doc.length);
        pending = pending ? pending.compose(set) : set;
      }
      const done = document.isAt(pages);
      if (done || performance.now() - shownAt >= SHOW_EVERY_MS) show(editor);
      if (!done) {
        frame = requestAnimationFrame(step);
        return;
      }
      const scroller = editor.scrollDOM;
      if (scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= NEAR_END_PX) nearEnd.current();
    };
    step();
    return () => {
      cancelAnimationFrame(frame);
      // What was written is shown: the document goes on from there.
      if (view.current) show(view.current);
    };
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
