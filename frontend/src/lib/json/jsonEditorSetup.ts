import { json } from "@codemirror/lang-json";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { tags } from "@lezer/highlight";
import { basicSetup } from "codemirror";

// The editor setup every JSON viewer shares: JSON highlighting, wrapped
// lines, the application's light or dark colours, and Ctrl/Cmd+C with
// nothing selected copying the whole text.

// The dark colours: every text (tokens, gutter, placeholders) at WCAG AA
// contrast or better against the editor's background. The light theme keeps
// the standard highlight colours, which already are.
export const DARK_EDITOR = {
  background: "#171717",
  text: "#e5e5e5",
  gutterText: "#a3a3a3",
  selection: "#1e3a8a",
  tokens: {
    propertyName: "#c4b5fd",
    string: "#fca5a5",
    number: "#86efac",
    bool: "#93c5fd",
    null: "#fdba74",
    punctuation: "#d4d4d4",
    invalid: "#fca5a5",
  },
} as const;

const darkHighlight = HighlightStyle.define(
  [
    { tag: tags.propertyName, color: DARK_EDITOR.tokens.propertyName },
    { tag: tags.string, color: DARK_EDITOR.tokens.string },
    { tag: tags.number, color: DARK_EDITOR.tokens.number },
    { tag: tags.bool, color: DARK_EDITOR.tokens.bool },
    { tag: tags.null, color: DARK_EDITOR.tokens.null },
    { tag: [tags.punctuation, tags.bracket, tags.separator], color: DARK_EDITOR.tokens.punctuation },
    { tag: tags.invalid, color: DARK_EDITOR.tokens.invalid, textDecoration: "underline wavy" },
  ],
  { themeType: "dark" },
);

const darkColours = [
  EditorView.theme(
    {
      "&": { color: DARK_EDITOR.text, backgroundColor: DARK_EDITOR.background },
      ".cm-content": { caretColor: DARK_EDITOR.text },
      ".cm-cursor, .cm-dropCursor": { borderLeftColor: DARK_EDITOR.text },
      ".cm-gutters": { backgroundColor: DARK_EDITOR.background, color: DARK_EDITOR.gutterText, border: "none" },
      ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: "#26262680" },
      "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection": {
        backgroundColor: DARK_EDITOR.selection,
      },
      ".cm-foldPlaceholder": { backgroundColor: "#262626", color: DARK_EDITOR.text, border: "1px solid #404040" },
      ".cm-panels": { backgroundColor: "#262626", color: DARK_EDITOR.text },
      ".cm-tooltip": { backgroundColor: "#262626", color: DARK_EDITOR.text, border: "1px solid #404040" },
    },
    { dark: true },
  ),
  syntaxHighlighting(darkHighlight),
];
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
