import { json } from "@codemirror/lang-json";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { basicSetup } from "codemirror";

// The editor setup every JSON viewer shares: JSON highlighting, wrapped
// lines, the application's light or dark colours, and Ctrl/Cmd+C with
// nothing selected copying the whole text.

const darkColours = EditorView.theme(
  {
    "&": { color: "#e5e5e5", backgroundColor: "#171717" },
    ".cm-content": { caretColor: "#e5e5e5" },
    ".cm-gutters": { backgroundColor: "#171717", color: "#737373", border: "none" },
    ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: "#26262680" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground": { backgroundColor: "#1e3a8a" },
  },
  { dark: true },
);
const lightColours = EditorView.theme({ "&": { backgroundColor: "#ffffff" } }, { dark: false });

export function themeExtension(dark: boolean): Extension {
  return dark ? darkColours : lightColours;
}

export function readOnlyExtension(readOnly: boolean): Extension {
  return readOnly ? [EditorState.readOnly.of(true), EditorView.editable.of(false)] : [];
}

export function copyAllKeymap(onCopyAll: (text: string) => void): Extension {
  return keymap.of([
    {
      key: "Mod-c",
      run: (view) => {
        if (!view.state.selection.ranges.every((range) => range.empty)) return false;
        onCopyAll(view.state.doc.toString());
        return true;
      },
    },
  ]);
}

// JSON highlighting on the standard editor set-up, lines wrapped or not.
export function jsonBasics(wrap = true): Extension[] {
  return [basicSetup, json(), ...(wrap ? [EditorView.lineWrapping] : [])];
}

export interface JsonEditorParts {
  theme: Compartment;
  readOnly: Compartment;
  extensions: Extension[];
}

export function jsonEditorParts(options: { dark: boolean; readOnly: boolean; wrap: boolean; onCopyAll: (text: string) => void }): JsonEditorParts {
  const theme = new Compartment();
  const readOnly = new Compartment();
  return {
    theme,
    readOnly,
    extensions: [
      // Ahead of the default keymap, which would copy the empty selection.
      copyAllKeymap(options.onCopyAll),
      ...jsonBasics(options.wrap),
      theme.of(themeExtension(options.dark)),
      readOnly.of(readOnlyExtension(options.readOnly)),
    ],
  };
}
