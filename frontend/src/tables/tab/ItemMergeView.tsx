import { MergeView } from "@codemirror/merge";
import { Compartment } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEffect, useRef } from "react";

import { jsonBasics, readOnlyExtension, themeExtension } from "../../lib/json/jsonEditorSetup";
import { useDarkTheme } from "../../lib/json/useDarkTheme";

export interface ItemMergeViewProps {
  // The loaded item's text, shown read-only on the left.
  original: string;
  // The text the right side starts with; later edits are the editor's own.
  initial: string;
  readOnly?: boolean;
  // Every changed text of the right side; the caller parses it.
  onChange?: (text: string) => void;
  label?: string;
}

// Two JSON texts side by side with their differences marked; on an editable
// right side a change can be copied over from the left.
export function ItemMergeView({ original, initial, readOnly = false, onChange, label }: ItemMergeViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const changed = useRef(onChange);
  changed.current = onChange;
  const dark = useDarkTheme();
  const darkNow = useRef(dark);
  darkNow.current = dark;
  const colours = useRef(new Compartment()).current;
  const view = useRef<MergeView | null>(null);

  useEffect(() => {
    if (!host.current) return;
    const common = [...jsonBasics(), colours.of(themeExtension(darkNow.current))];
    const merge = new MergeView({
      parent: host.current,
      a: { doc: original, extensions: [...common, readOnlyExtension(true)] },
      b: {
        doc: initial,
        extensions: [
          ...common,
          readOnlyExtension(readOnly),
          EditorView.updateListener.of((update) => {
            if (update.docChanged) changed.current?.(update.state.doc.toString());
          }),
        ],
      },
      ...(readOnly ? {} : { revertControls: "a-to-b" as const }),
      highlightChanges: true,
      gutter: true,
    });
    view.current = merge;
    return () => {
      merge.destroy();
      view.current = null;
    };
    // An editable right side keeps its own text once made: new props of the
    // same item must not throw away what the user typed. A read-only one
    // follows the text it is given.
  }, [original, readOnly, readOnly ? initial : null]);

  // A theme change keeps what the user typed on the right.
  useEffect(() => {
    const merge = view.current;
    if (!merge) return;
    for (const side of [merge.a, merge.b]) side.dispatch({ effects: colours.reconfigure(themeExtension(dark)) });
  }, [dark, colours]);

  return <div ref={host} data-testid="item-merge-view" aria-label={label} className="max-h-[60vh] overflow-auto rounded border text-xs" />;
}
